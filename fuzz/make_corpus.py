#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: valid frames of each kind (and the interesting
refusals next to them). Run from anywhere; the files land in fuzz/corpus/<target>/."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def framed(*parts) -> bytes:
    body = b"".join(bytes(p) if not isinstance(p, bytes) else p for p in parts)
    return body + struct.pack("<H", crc16(body))


def read_response(payload: bytes, item=0x00, address=0x01, command=0xA5) -> bytes:
    return framed(bytes([address, command, 0x00, item, 0x00, 0x00]), struct.pack(">H", len(payload)), payload)


def write(target: str, name: str, data: bytes) -> None:
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


READ_INTEGRATION_TIME = bytes.fromhex("01A5000000004DD3")
WRITE_AVERAGE_TIMES = bytes.fromhex("01A6000100000002000AC362")
ERROR_READ = framed(bytes.fromhex("01850002"))
ERROR_WRITE = framed(bytes.fromhex("01860003"))
WRITE_ACK = framed(bytes.fromhex("01A6"))

# Typed replies.
for name, payload in [
    ("int_10", bytes.fromhex("000A")),
    ("int16_minus_2", bytes.fromhex("FFFE")),
    ("uint32_max", bytes.fromhex("FFFFFFFF")),
    ("int64_8_bytes", bytes.fromhex("0000000000002710")),
    ("width_9", bytes(range(9))),
    ("empty", b""),
    ("two_doubles", struct.pack(">2d", 400.5, 0.25)),
    ("twelve_bytes", bytes(12)),
    ("text_with_nul", bytes.fromhex("414200430000")),
    ("text_high_bytes", b"SN-\xff\x80" + b"\x00" * 3),
]:
    write("receiver_read_info", name, read_response(payload))
write("receiver_read_info", "device_error", ERROR_READ)
write("receiver_read_info", "write_ack", WRITE_ACK)

# Spectrum replies: sensor selector (build order: 0 S11639 16-bit 2048 px, 2 S10420 24-bit,
# 4 G9494 16-bit 256 px), offset mode, offset, frame.
def spectrum_seed(sensor: int, offset: int, payload: bytes) -> bytes:
    return bytes([sensor, 0]) + struct.pack(">H", offset) + read_response(payload, item=0x0A)

ramp16 = b"".join(struct.pack(">H", (i * 37) & 0xFFFF) for i in range(2048))
write("spectrum_read", "s11639_full", spectrum_seed(0, 0, ramp16))
write("spectrum_read", "s11639_window_2040", spectrum_seed(0, 2040, ramp16[:40]))
write("spectrum_read", "g9494_full", spectrum_seed(4, 0, ramp16[:512]))
write("spectrum_read", "16bit_two_samples", spectrum_seed(0, 0, bytes.fromhex("0102FFFF")))
write("spectrum_read", "24bit_two_samples", spectrum_seed(2, 0, bytes.fromhex("010203FFFFFF")))
write("spectrum_read", "24bit_partial_sample", spectrum_seed(2, 0, bytes.fromhex("01020304")))
write("spectrum_read", "device_error", bytes([0, 0, 0, 0]) + ERROR_READ)

# Pixel segments: length mode, length, frame.
def segment_seed(length: int, payload: bytes) -> bytes:
    return bytes([0]) + struct.pack(">H", length) + read_response(payload, item=0x4F)

write("pixel_segment", "three_16bit", segment_seed(3, bytes.fromhex("000100020003")))
write("pixel_segment", "two_24bit", segment_seed(2, bytes.fromhex("000100020003")))
write("pixel_segment", "wrong_length", segment_seed(4, bytes.fromhex("000100020003")))
write("pixel_segment", "device_error", bytes([0, 0, 3]) + ERROR_READ)

# Device error check.
write("device_error", "read_error", ERROR_READ)
write("device_error", "write_error", ERROR_WRITE)
write("device_error", "error_bad_crc", ERROR_WRITE[:-1] + bytes([ERROR_WRITE[-1] ^ 1]))
write("device_error", "error_8_bytes", framed(bytes.fromhex("018500020000")))
write("device_error", "read_response", read_response(bytes.fromhex("000A")))

# Register-frame validation: dialect (0 VX640, 1 QB730), expected address, request length,
# request, reply.
def validate_seed(dialect: int, request: bytes, reply: bytes) -> bytes:
    return bytes([dialect, request[0], len(request)]) + request + reply

write("validate", "vx640_read", validate_seed(0, READ_INTEGRATION_TIME, read_response(bytes.fromhex("00002710"))))
write("validate", "vx640_write_ack", validate_seed(0, WRITE_AVERAGE_TIMES, WRITE_ACK))
write("validate", "vx640_read_error", validate_seed(0, READ_INTEGRATION_TIME, ERROR_READ))
write("validate", "vx640_write_error", validate_seed(0, WRITE_AVERAGE_TIMES, ERROR_WRITE))
qb_read = framed(bytes.fromhex("01A300100000"))
qb_write = framed(bytes.fromhex("01A4001000000002") + struct.pack(">H", 1000))
write("validate", "qb730_read", validate_seed(1, qb_read, read_response(struct.pack(">H", 1000), item=0x10, command=0xA3)))
write("validate", "qb730_write_ack", validate_seed(1, qb_write, framed(bytes.fromhex("01A4"))))
write("validate", "qb730_read_error", validate_seed(1, qb_read, framed(bytes.fromhex("01830001"))))

# Modbus validation: request length, request, reply.
def modbus_seed(request: bytes, reply: bytes) -> bytes:
    return bytes([len(request)]) + request + reply

mb_read = framed(bytes.fromhex("01030000000A"))
write("validate_modbus", "read_text", modbus_seed(mb_read, framed(bytes([0x01, 0x03, 20]) + b"VX640-DEMO".ljust(20, b"\0"))))
mb_write = framed(bytes.fromhex("0110000A000A14") + b"Grating 600".ljust(20, b"\0"))
write("validate_modbus", "write_multiple", modbus_seed(mb_write, framed(bytes.fromhex("0110000A000A"))))
mb_single = framed(bytes.fromhex("010600010003"))
write("validate_modbus", "write_single", modbus_seed(mb_single, mb_single))
write("validate_modbus", "exception_reply", modbus_seed(mb_read, framed(bytes.fromhex("018302"))))

# QB730 replies: mode (0 read, 1 write, 2 raw request, 3 parsers only), address and register
# (for 1 also data length and data; for 2 request length and request), then the reply.
def qb_read_seed(address: int, register: int, reply: bytes) -> bytes:
    return bytes([0, address]) + struct.pack(">H", register) + reply

def qb_write_seed(address: int, register: int, data: bytes, reply: bytes) -> bytes:
    return bytes([1, address]) + struct.pack(">H", register) + bytes([len(data)]) + data + reply

def qb_data(address: int, register: int, payload: bytes, command=0xA3) -> bytes:
    return read_response(payload, item=register, address=address, command=command)

for name, register, payload in [
    ("duty_1000", 0x00, struct.pack(">H", 1000)),
    ("duty_999", 0x00, struct.pack(">H", 999)),
    ("duty_1001", 0x03, struct.pack(">H", 1001)),
    ("duty_3_bytes", 0x01, bytes.fromhex("0003E8")),
    ("serial_16_chars", 0x09, b"QB730A1B2C3D4E5F"),
    ("serial_zero_filled", 0x09, b"SN-0042".ljust(16, b"\0")),
    ("serial_all_ff", 0x09, b"\xff" * 16),
    ("serial_with_tab", 0x09, b"SN\t0042".ljust(16, b"\0")),
    ("firmware_3_07", 0x13, bytes([3, 7])),
    ("firmware_2_12", 0x13, bytes([2, 12])),
]:
    write("qb730_protocol", name, qb_read_seed(0x01, register, qb_data(0x01, register, payload)))
write("qb730_protocol", "read_refused_0x51", qb_read_seed(0x51, 0x09, framed(bytes.fromhex("51830002"))))
write("qb730_protocol", "read_status_of_write_kind", qb_read_seed(0x51, 0x09, framed(bytes.fromhex("51840002"))))
write("qb730_protocol", "read_other_address", qb_read_seed(0x02, 0x13, qb_data(0x01, 0x13, bytes([1, 5]))))
write("qb730_protocol", "write_duty_ack", qb_write_seed(0x01, 0x02, struct.pack(">H", 500), framed(bytes.fromhex("01A4"))))
write("qb730_protocol", "write_duty_data_reply",
      qb_write_seed(0x01, 0x02, struct.pack(">H", 500), qb_data(0x01, 0x02, struct.pack(">H", 500), command=0xA4)))
write("qb730_protocol", "write_refused", qb_write_seed(0x01, 0x1F, b"X" * 8 + bytes(9), framed(bytes.fromhex("01840005"))))
write("qb730_protocol", "write_serial_ack", qb_write_seed(0x01, 0x09, b"SN-0042".ljust(16, b"\0"), framed(bytes.fromhex("01A4"))))
short_request = bytes.fromhex("01A30009")
write("qb730_protocol", "short_request", bytes([2, len(short_request)]) + short_request + framed(bytes.fromhex("01830002")))
write("qb730_protocol", "parse_duty", bytes([3]) + struct.pack(">H", 1000))
write("qb730_protocol", "parse_serial", bytes([3]) + b"QB730A1B2C3D4E5F")
