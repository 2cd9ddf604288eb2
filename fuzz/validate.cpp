// Register-frame validation on any reply against any request, in both dialects.
// Input: dialect selector, expected address, request length, request, then the reply.
// Allowed refusals: an argument error for a request shorter than 6 bytes, invalid data for any
// reply. An accepted reply carries the expected address and an intact CRC and has one of the
// three reply shapes. Validation allocates nothing but the error it raises.
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"
#include "link/response_frame_validator.hpp"

using namespace corvane;
using link::ResponseFrameValidator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const link::ProtocolProfile& profile = (input.Byte() & 1) ? link::kQB730Profile : link::kVX640Profile;
    const uint8_t expectedAddress = input.Byte();
    const std::vector<uint8_t> requestBytes = input.Take(input.Byte());
    const std::vector<uint8_t> frameBytes = input.Rest();
    const std::span<const uint8_t> request(requestBytes), frame(frameBytes);

    fuzz::HeapMeter meter;
    const bool compact = ResponseFrameValidator::IsCompactWriteAcknowledgement(frame, request, profile);
    fuzz::Check(!compact || (frame.size() >= 4 && frame[1] == profile.WriteCommand), "compact acknowledgement shape");
    try {
        ResponseFrameValidator::Validate(frame, request, expectedAddress, profile);
        fuzz::Check(request.size() >= 6, "short request accepted");
        fuzz::Check(frame.size() >= 4 && frame[0] == expectedAddress, "accepted reply of another address");
        fuzz::Check(link::ModbusCrc16::IsIntact(frame), "accepted reply with a broken CRC");
        const uint8_t command = frame[1];
        if (command == profile.ReadErrorCode || command == profile.WriteErrorCode) {
            fuzz::Check(frame.size() == 6 || (frame.size() == 4 && compact), "status reply length");
        } else if (!(frame.size() == 4 && compact)) {
            fuzz::Check(frame.size() >= 10 && frame.size() == ((frame[6] << 8) | frame[7]) + 10u, "data reply length");
            fuzz::Check(command == request[1] && frame[2] == request[2] && frame[3] == request[3],
                        "data reply does not echo the request");
        }
    } catch (const ArgumentError& e) {
        fuzz::Check(request.size() < 6 && e.ParamName() == "request", "argument error for a complete request");
    } catch (const InvalidDataError&) {
        fuzz::Check(request.size() >= 6, "reply examined before the request check");
    }
    meter.Settle(fuzz::HeapMeter::kErrorSlack, "Validate");
    return 0;
}
