#include "protocol/sensor_catalogue.hpp"

#include <algorithm>
#include <array>

namespace corvane::protocol {

namespace {
constexpr int32_t kMaxExposureUs = 65535000;
}  // namespace

//                                              id      name             product class    AD  pixels  min µs  max µs          bytes  black  satV   gain   TEC
S11639::S11639() noexcept
    : FixedSpectrometerSeries(
          {0x5501, "S11639-01", "TV8/TV6/Nano", 16, 2048, 108, kMaxExposureUs, 4096, 10, true, false, false}) {}
S13496::S13496() noexcept
    : FixedSpectrometerSeries({0x5F01, "S13496", "TV8P", 16, 4096, 108, kMaxExposureUs, 8192, 20, true, false, false}) {
}
S10420x24::S10420x24() noexcept
    : FixedSpectrometerSeries(
          {0x5B01, "S10420-11XX", "TS8P", 24, 2048, 7000, kMaxExposureUs, 6144, 10, false, false, false}) {}
S703Xx24::S703Xx24() noexcept
    : FixedSpectrometerSeries(
          {0x5901, "S703X-100X", "TP8", 24, 1024, 5000, kMaxExposureUs, 3072, 5, false, false, true}) {}
G9494::G9494() noexcept
    : FixedSpectrometerSeries({0x5701, "G9494-256D", "KV8", 16, 256, 10, kMaxExposureUs, 512, 3, false, true, false}) {}
G11478::G11478() noexcept
    : FixedSpectrometerSeries({0x5D01, "G11478-256WB", "KW8", 24, 256, 20, kMaxExposureUs, 768, 3, false, true, true}) {
}
G11476::G11476() noexcept
    : FixedSpectrometerSeries({0x6101, "G11476-256WB", "KP8", 24, 256, 20, kMaxExposureUs, 768, 3, false, true, true}) {
}
G11135::G11135() noexcept
    : FixedSpectrometerSeries(
          {0x6301, "G11135-512DE", "KV8P", 16, 512, 14, kMaxExposureUs, 1024, 5, false, true, false}) {}
GLR1205::GLR1205() noexcept
    : FixedSpectrometerSeries(
          {0x6901, "GLR1205BSI-S", "GLR1205", 16, 512, 30, kMaxExposureUs, 1024, 5, true, false, false}) {}
L972150M1::L972150M1() noexcept
    : FixedSpectrometerSeries(
          {0x9999, "L972150M1-B", "CertifiedDead", 16, 256, 20, kMaxExposureUs, 512, 3, false, true, true}) {}

namespace {

constexpr std::size_t kCount = 10;
using EntryList = std::array<const ISpectrometerSeries*, kCount>;

// Built on first use under the runtime's one-time initialisation of function-local statics.
// Nothing here allocates, so the look-ups cannot fail.
struct Catalogue {
    S11639 s11639;
    S13496 s13496;
    S10420x24 s10420x24;
    S703Xx24 s703xx24;
    G9494 g9494;
    G11478 g11478;
    G11476 g11476;
    G11135 g11135;
    GLR1205 glr1205;
    L972150M1 l972150m1;

    EntryList buildOrder{&s11639, &s13496, &s10420x24, &s703xx24, &g9494,
                         &g11478, &g11476, &g11135,    &glr1205,  &l972150m1};
    EntryList byId = buildOrder;    // ascending SensorID
    EntryList byName = buildOrder;  // ascending SensorName (byte order)

    Catalogue() noexcept {
        std::stable_sort(byId.begin(), byId.end(), [](auto* a, auto* b) { return a->SensorID() < b->SensorID(); });
        std::stable_sort(byName.begin(), byName.end(),
                         [](auto* a, auto* b) { return a->SensorName() < b->SensorName(); });
    }
};

const Catalogue& Instance() noexcept {
    static const Catalogue catalogue;
    return catalogue;
}

}  // namespace

const ISpectrometerSeries* SpectrometerFactory::GetById(int32_t id) noexcept {
    const auto& list = Instance().byId;
    auto it = std::lower_bound(list.begin(), list.end(), id,
                               [](const ISpectrometerSeries* e, int32_t key) { return e->SensorID() < key; });
    return (it != list.end() && (*it)->SensorID() == id) ? *it : nullptr;
}

const ISpectrometerSeries* SpectrometerFactory::GetByName(std::string_view name) noexcept {
    const auto& list = Instance().byName;
    auto it = std::lower_bound(list.begin(), list.end(), name, [](const ISpectrometerSeries* e, std::string_view key) {
        return e->SensorName() < key;
    });
    return (it != list.end() && (*it)->SensorName() == name) ? *it : nullptr;
}

std::span<const ISpectrometerSeries* const> SpectrometerFactory::Entries() noexcept { return Instance().buildOrder; }

std::span<const ISpectrometerSeries* const> SpectrometerFactory::SortedById() noexcept { return Instance().byId; }

const ISpectrometerSeries& SpectrometerFactory::Default() noexcept { return Instance().s11639; }

}  // namespace corvane::protocol
