// The frame reader and the validators on arbitrary reply bytes. The first input byte picks the
// dialect, the framing mode and the request; the rest is what arrives on the line, served in
// pieces whose sizes the input also drives. An exhausted input ends the read at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_text_codec.hpp"
#include "link/register_frame_codec.hpp"
#include "link/register_frame_reader.hpp"

namespace {
struct Exhausted {};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace corvane;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::span<const uint8_t> line(data + 1, size - 1);

    const auto& profile = (mode & 1) ? link::ProtocolProfile::QB730 : link::ProtocolProfile::VX640;
    const bool modbus = (mode & 2) != 0;
    std::vector<uint8_t> request;
    if (modbus) {
        request = (mode & 4) ? link::ModbusTextCodec::CreateWriteRequest(link::ModbusFuncItem::Slit, "fuzz")
                             : link::ModbusTextCodec::CreateReadRequest(link::ModbusFuncItem::Grating);
    } else {
        const uint8_t address = (mode & 1) ? 0x05 : 0x01;
        request = (mode & 4) ? link::RegisterFrameCodec::Write(profile, address, 0x02, std::vector<uint8_t>{0, 1})
                             : link::RegisterFrameCodec::Read(profile, address, 0x02);
    }
    const std::size_t piece = 1 + (mode >> 3);  // 1..32 bytes per read

    std::size_t pos = 0;
    const link::ByteReader read = [&](std::span<uint8_t> buffer, std::chrono::milliseconds, std::stop_token) {
        if (pos >= line.size()) throw Exhausted{};
        const std::size_t n = std::min({buffer.size(), piece, line.size() - pos});
        std::copy_n(line.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
        pos += n;
        return n;
    };
    const serial::CommunicationTimeouts t(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                          std::chrono::milliseconds(1000));
    try {
        const auto frame = link::RegisterFrameReader::ReadPolledFrameAsync(read, request, request[0], 300, t, {},
                                                                           profile, "响应帧", modbus);
        if (modbus && !(mode & 4)) (void)link::ModbusTextCodec::DecodeText(frame);
        if (!modbus) (void)link::RegisterFrameCodec::Payload(frame);
    } catch (const Exhausted&) {
    } catch (const Error&) {}
    pos = 0;
    try {
        (void)link::RegisterFrameReader::ReadRawBytesAsync(read, t, 131072, {});
    } catch (const Exhausted&) {}
    return 0;
}
