// Small helpers for tests that use only the public header.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/corvane.h"

namespace abitest {

// This thread's last-error message through the two-call pattern.
inline std::string LastError() {
    size_t required = 0;
    VX640Net_GetLastError(nullptr, 0, &required);
    std::string text(required, '\0');
    if (VX640Net_GetLastError(text.data(), text.size(), &required) != VX640NET_OK) return "<GetLastError failed>";
    text.resize(required - 1);
    return text;
}

inline std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> out;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        value = value * 16 + static_cast<unsigned>(v);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// One single reading of up to 4096 samples (integration 1000, one average, no smoothing) into
// buffers of its own; the call's code.
inline int32_t ReadOneSpectrum(int64_t device) {
    const Parameters p{1000, 1, 0};
    FrameInfo info{};
    info.struct_size = sizeof info;
    std::vector<int32_t> raw(4096), values(4096);
    std::vector<double> x(4096);
    return VX640_ReadSpectraOnce(device, &p, 0, &info, raw.data(), values.data(), x.data(), raw.size());
}

// Update options with short waits, so that every failure path of a job ends quickly against a
// console simulator, which answers at once. A failed read of the defaults is reported.
inline DBUpdateOptions FastUpdateOptions() {
    DBUpdateOptions o{};
    o.struct_size = sizeof o;
    EXPECT_EQ(DBUpdate_GetDefaultOptions(&o), VX640NET_OK) << LastError();
    o.query_timeout_ms = 2000;
    o.idle_timeout_ms = 150;
    o.start_timeout_ms = 1500;
    o.ack_timeout_ms = 800;
    o.device_wait_ms = 600;
    return o;
}

}  // namespace abitest
