// The device error check on any bytes: it returns for a frame that is no error frame, raises the
// device error for an intact 6-byte error frame (with the frame's own fields) and invalid data for
// any other frame with an error code in byte 1. Nothing else; no heap use beyond the error.
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "link/modbus_crc16.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "protocol/vx640_protocol_adapter.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::vector<uint8_t> bytes = input.Rest();
    const std::span<const uint8_t> frame(bytes);
    const bool errorCode = frame.size() >= 2 && (frame[1] == 0x85 || frame[1] == 0x86);

    fuzz::HeapMeter meter;
    try {
        protocol::VX640ProtocolAdapter::ThrowIfDeviceError(frame);
        fuzz::Check(!errorCode, "an error frame passed");
    } catch (const protocol::VX640DeviceException& e) {
        fuzz::Check(errorCode && frame.size() == 6 && link::ModbusCrc16::IsIntact(frame),
                    "device error from a non-frame");
        fuzz::Check(e.DeviceAddress() == frame[0] && e.FunctionCode() == frame[1] &&
                        e.ErrorCode() == ((frame[2] << 8) | frame[3]),
                    "device error fields");
    } catch (const InvalidDataError&) {
        fuzz::Check(errorCode && !(frame.size() == 6 && link::ModbusCrc16::IsIntact(frame)),
                    "invalid data for a good frame");
    }
    meter.Settle(fuzz::HeapMeter::kErrorSlack, "ThrowIfDeviceError");
    return 0;
}
