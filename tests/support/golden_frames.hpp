// Golden VX640 request frames, written out byte for byte (address 1, CRC included) from the
// protocol's documented examples. Protocol, simulator and C-boundary tests compare what they
// build or send against these; the table depends on nothing of the library.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit::golden {

using Frame = std::vector<uint8_t>;

// Read of item 0x00 (integration time).
inline const Frame kReadIntegrationTime{0x01, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x4D, 0xD3};
// Read of item 0x12 (product id).
inline const Frame kReadProductID{0x01, 0xA5, 0x00, 0x12, 0x00, 0x00, 0xED, 0xD6};
// Write of 10 into item 0x01 (average count), two data bytes.
inline const Frame kWriteAverageTimes10{0x01, 0xA6, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A, 0xC3, 0x62};
// Software acquisition of one spectrum at 10000 µs.
inline const Frame kAcquire10000us1{0x01, 0xA5, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x27, 0x10, 0x00, 0x01, 0x3E, 0x1E};
// Hardware-triggered acquisition.
inline const Frame kHardwareTrigger{0x01, 0xA5, 0x00, 0x0B, 0x00, 0x00, 0x3C, 0x11};

}  // namespace testkit::golden
