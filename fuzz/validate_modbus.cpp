// Modbus-RTU reply validation on any reply against any request.
// Input: request length, request, then the reply. Allowed refusals: an argument error for a
// request too short to hold address, function and CRC (4 bytes), invalid data for any reply. An
// accepted reply echoes address and function, has an intact CRC, and a write reply echoes its
// request. Validation allocates nothing but the error it raises.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "link/modbus_crc16.hpp"
#include "link/response_frame_validator.hpp"

using namespace corvane;
using link::ResponseFrameValidator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::vector<uint8_t> requestBytes = input.Take(input.Byte());
    const std::vector<uint8_t> frameBytes = input.Rest();
    const std::span<const uint8_t> request(requestBytes), frame(frameBytes);

    fuzz::HeapMeter meter;
    try {
        ResponseFrameValidator::ValidateModbus(frame, request);
        fuzz::Check(request.size() >= 4 && frame.size() >= 4, "accepted a frame too short for address and CRC");
        fuzz::Check(frame[0] == request[0] && frame[1] == request[1], "accepted a reply that does not echo");
        fuzz::Check(link::ModbusCrc16::IsIntact(frame), "accepted a reply with a broken CRC");
        if (request[1] == 0x06) fuzz::Check(std::ranges::equal(frame, request), "write-single echo");
        if (request[1] == 0x10)
            fuzz::Check(frame.size() >= 6 && request.size() >= 6 &&
                            std::equal(frame.begin(), frame.begin() + 6, request.begin()),
                        "write-multiple echo");
    } catch (const ArgumentError& e) {
        fuzz::Check(request.size() < 4 && e.ParamName() == "request", "argument error for a complete request");
    } catch (const InvalidDataError&) {
        fuzz::Check(request.size() >= 4, "reply examined before the request check");
    }
    meter.Settle(fuzz::HeapMeter::kErrorSlack, "ValidateModbus");
    return 0;
}
