#!/usr/bin/env python3
"""Writes the seed corpus of the firmware-update fuzz targets (rbl_parse, device_info_parse,
update_rejection): valid packages and replies of each kind, and the interesting refusals next to
them. Run from anywhere; the files land in fuzz/corpus/<target>/."""
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target: str, name: str, data: bytes) -> None:
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- rbl_parse: mode byte, name length, name, file ----

def field(text: bytes, size: int) -> bytes:
    return text[:size].ljust(size, b"\x00")


def rbl(payload: bytes, version: bytes = b"1.0.4", name: bytes = b"db-app", build_time: int = 1714552200,
        raw_size=None, package_size=None, ident: bytes = b"RBL\x00", body_crc=None, header_crc=None) -> bytes:
    header = bytearray(96)
    header[0:4] = ident
    header[4:8] = b"\x00\x01\x00\x00"  # producer's own field, carried unchanged
    struct.pack_into("<I", header, 8, build_time)
    header[12:28] = field(name, 16)
    header[28:52] = field(version, 24)
    struct.pack_into("<I", header, 76, zlib.crc32(payload) if body_crc is None else body_crc)
    struct.pack_into("<I", header, 84, len(payload) if raw_size is None else raw_size)
    struct.pack_into("<I", header, 88, len(payload) if package_size is None else package_size)
    struct.pack_into("<I", header, 92, zlib.crc32(bytes(header[:92])) if header_crc is None else header_crc)
    return bytes(header) + payload


def rbl_seed(file: bytes, name: bytes = b"db_app.rbl", mode: int = 0) -> bytes:
    return bytes([mode, len(name)]) + name + file


PAYLOAD = bytes((i * 7 + 3) & 0xFF for i in range(1024))
good = rbl(PAYLOAD)
write("rbl_parse", "valid_1k", rbl_seed(good))
write("rbl_parse", "one_payload_byte", rbl_seed(rbl(b"\x5a")))
write("rbl_parse", "exactly_96_bytes", rbl_seed(good[:96]))
write("rbl_parse", "identification_rbl_1", rbl_seed(rbl(PAYLOAD[:16], ident=b"RBL\x01")))
write("rbl_parse", "bad_header_crc", rbl_seed(rbl(PAYLOAD[:16], header_crc=0)))
write("rbl_parse", "payload_size_mismatch", rbl_seed(rbl(PAYLOAD[:16], package_size=17)))
write("rbl_parse", "raw_size_zero", rbl_seed(rbl(PAYLOAD[:16], raw_size=0)))
write("rbl_parse", "bad_body_crc", rbl_seed(rbl(PAYLOAD[:16], body_crc=0x12345678)))
write("rbl_parse", "version_24_chars", rbl_seed(rbl(PAYLOAD[:8], version=b"V1.2.3-release-candidate")))
write("rbl_parse", "version_empty", rbl_seed(rbl(PAYLOAD[:8], version=b"\x00garbage after zero")))
write("rbl_parse", "texts_with_blanks", rbl_seed(rbl(PAYLOAD[:8], version=b"  2.0.1 \t", name=b"\tname  \xff")))
write("rbl_parse", "build_time_zero", rbl_seed(rbl(PAYLOAD[:8], build_time=0)))
write("rbl_parse", "build_time_max", rbl_seed(rbl(PAYLOAD[:8], build_time=0xFFFFFFFF)))
write("rbl_parse", "name_with_directories", rbl_seed(rbl(PAYLOAD[:8]), b"dir/sub/db_app.RBL"))
# Repaired by the target (sizes and both CRCs): lets mutations of the header reach every check.
write("rbl_parse", "repaired_garbage_header", rbl_seed(b"RBL\x00" + bytes(range(92)) + PAYLOAD[:40], mode=7))

# ---- device_info_parse: the reply bytes ----

for name, reply in [
    ("board_and_hw_version", b"Board: X7, HW Version = 2\r\n"),
    ("appswver_with_tail", b"appswver: v1.0.4 demo\r\n"),
    ("simulator_reply", b"appswver: V1.0.3\r\nBoard: DB-7, HW Version = 2, ADC: ADS1256\r\n"),
    ("chinese_labels", "固件版本：1.2.3\r\n硬件版本：A1\r\nAD芯片：AD7190\r\n板型：DB-9\r\n".encode()),
    ("firmware_version_suffix", b"firmware version = ver 2.0.1-rc1+build.5\n"),
    ("software_version_four", b"msh >software version: 10.20.30.40\r\nAD type: ADS1220; board info: rev C\r\n"),
    ("no_version", b"what?\r\n"),
    ("invalid_utf8", b"fw ver: 1.2\xff\xfe\xe5\x9b\r\nboard:\xc3\r\n"),
    ("huge_number", b"appswver: 1.99999999999.0\r\n"),
    ("echo_then_reply", b"appswver\r\n[I/main] app swver = V3.1\r\nmsh >"),
    ("empty", b""),
]:
    write("device_info_parse", name, reply)

# ---- update_rejection: chunk-size byte, then the board's bytes after "updateapp" ----

FLOOD = b"[D/OTA] waiting for data, buffer 0x20001000 ready, partition app offset 0x8000\r\n" * 700


def reject_seed(text: bytes, chunk: int = 0) -> bytes:
    return bytes([chunk]) + text


for name, text, chunk in [
    ("crc_check_failed", b"[E/OTA] Firmware CRC check failed\r\n", 0),
    ("chinese_rejection", "升级失败：固件校验失败\r\n".encode(), 1),
    ("cancel_with_rejection", b"\x18\x18\r\nfirmware header check failed: incompatible board\r\n", 3),
    ("error_colon", b"Ready to receive firmware over YMODEM\r\nerror : flash busy\r\n", 0),
    ("acceptance", b"\x06C\x06\x06\x06C\x06[I/OTA] firmware stored, verifying\r\nrt_fota fw partition ok\r\n", 2),
    ("acceptance_capitals", b"RT_FOTA FW PARTITION OK\r\n", 255),
    ("banner_and_acks", b"Ready to receive firmware over YMODEM\r\nC" + b"\x06" * 40 + b"\x06C", 0),
    ("keywords_no_failure", b"update partition download write check verify " * 8 + b"\r\n", 5),
    ("failure_too_far", b"update" + b"." * 61 + b"failed\r\n", 16),
    ("failure_just_in_reach", b"update" + b"." * 60 + b"failed\r\n", 16),
    ("error_blank_run", b"error" + b" " * 500 + b"!", 0),
    ("word_before_keyword", b"preupdate failed\r\nxerror: no\r\n", 0),
    ("repeated_update", b"update " * 1200, 64),
    ("broken_utf8_between", b"\xe5\x9b\xba\xe4\xbb\xb6\xff\xe5\x8d\x87\xe7\xba\xa7\xe5\xa4\xb1\xe8\xb4\xa5", 0),
    # Past the session's trimming step (16 KiB) and its kept reply (64 KiB): the checks must
    # still see what follows a long flood, with chunks of every size class.
    ("flood_then_rejection", FLOOD + b"\r\n[E/OTA] verify mismatch\r\n", 255),
    ("flood_then_acceptance", FLOOD + b"rt_fota fw partition ok\r\n", 200),
    ("flood_split_acceptance", FLOOD[:30000] + b"rt_fota fw part" + FLOOD[:100] + b"ition ok", 7),
    ("flood_no_rejection", FLOOD, 128),
    ("error_then_flood_of_blanks", b"error" + b" \t\r\n" * 5000 + b":", 255),
    ("keyword_flood_then_failure", b"update check crc " * 2000 + b"\r\nupdate x failed", 100),
]:
    write("update_rejection", name, reject_seed(text, chunk))
