#include "sim/spectrum_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace corvane::sim {

namespace {

double Scale(const SimSensor& sensor) { return sensor.bits > 16 ? 256.0 : 1.0; }

// Standard normal deviates by the Box-Muller transform over mt19937_64, whose output the
// standard fixes; std::normal_distribution is not specified bit for bit.
class Gaussian {
public:
    explicit Gaussian(uint64_t seed) : engine_(seed) {}
    double Next() {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        double u1;
        do {
            u1 = Uniform();
        } while (u1 <= 0.0);
        const double u2 = Uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        spare_ = r * std::sin(2.0 * std::numbers::pi * u2);
        hasSpare_ = true;
        return r * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    std::mt19937_64 engine_;
    double spare_ = 0;
    bool hasSpare_ = false;
};

}  // namespace

double SpectrumModel::Expected(const SimSensor& sensor, uint32_t integrationUs, int pixel) const {
    const double scale = Scale(sensor);
    const double ms = integrationUs / 1000.0;
    const double dark = (darkLevel + darkCurrentPerMs * ms) * scale;
    const int first = sensor.blackPixels;
    const int last = sensor.pixels - sensor.blackPixels - 1;
    if (pixel < first || pixel > last || last <= first) return dark;
    const double x = static_cast<double>(pixel - first) / (last - first);
    // A broad lamp-like hump peaking in the middle of the range.
    double shape = baseline * std::exp(-std::pow((x - 0.55) / 0.35, 2.0));
    const double activeSpan = last - first;
    for (const auto& line : lines) {
        const double centre = line.position * activeSpan;
        const double sigma = std::max(line.fwhm, 0.5) / 2.354820045;
        const double d = (pixel - first) - centre;
        shape += line.amplitude * std::exp(-0.5 * d * d / (sigma * sigma));
    }
    return dark + shape * peakCountsPerMs * ms * scale;
}

std::vector<uint32_t> SpectrumModel::Generate(const SimSensor& sensor, uint32_t integrationUs, int averages,
                                              uint64_t sequence) const {
    const int n = std::max(averages, 1);
    const double scale = Scale(sensor);
    const double dark = (darkLevel + darkCurrentPerMs * integrationUs / 1000.0) * scale;
    const double full = sensor.FullScale();
    Gaussian gauss(seed ^ (sequence * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull));
    std::vector<uint32_t> out(static_cast<std::size_t>(std::max(sensor.pixels, 0)));
    for (int p = 0; p < sensor.pixels; ++p) {
        double v = Expected(sensor, integrationUs, p);
        if (noise) {
            const double signal = std::max(v - dark, 0.0);
            const double rn = readNoise * scale;
            const double sigma = std::sqrt(rn * rn + shotFactor * scale * signal) / std::sqrt(static_cast<double>(n));
            v += sigma * gauss.Next();
        }
        v = std::clamp(std::round(v), 0.0, full);
        out[static_cast<std::size_t>(p)] = static_cast<uint32_t>(v);
    }
    return out;
}

}  // namespace corvane::sim
