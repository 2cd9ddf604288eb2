// The sensor catalogue: the ten image sensors a VX640 can carry, with everything that depends on
// the sensor (pixels, bytes per sample, optically black pixels, exposure limits, capabilities).
// The entries are immutable singletons built once; any number of threads may read them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::protocol {

// One catalogue entry.
class ISpectrometerSeries {
public:
    virtual ~ISpectrometerSeries() = default;

    virtual int32_t SensorID() const noexcept = 0;
    virtual std::string_view SensorName() const noexcept = 0;
    virtual std::string_view ProductClass() const noexcept = 0;
    virtual int32_t SensorADResolution() const noexcept = 0;  // bits per sample
    virtual int32_t SensorPixel() const noexcept = 0;         // pixels per spectrum
    virtual int32_t MiniExposureTime() const noexcept = 0;    // shortest integration time, µs
    virtual int32_t MaxExposureTime() const noexcept = 0;     // longest integration time, µs
    virtual int32_t SpectralDataLength() const noexcept = 0;  // bytes of a full spectrum payload
    virtual int32_t OpticalBlackCount() const noexcept = 0;   // black pixels at each end
    virtual bool IsAdjustableSaturationVoltage() const noexcept = 0;
    virtual bool IsAdjustableGain() const noexcept = 0;
    virtual bool IsTEC() const noexcept = 0;  // thermo-electric cooler present

protected:
    ISpectrometerSeries() = default;
    ISpectrometerSeries(const ISpectrometerSeries&) = default;
    ISpectrometerSeries& operator=(const ISpectrometerSeries&) = default;
};

// The constant values of one sensor.
struct SensorSeriesValues {
    int32_t sensorId;
    std::string_view sensorName;
    std::string_view productClass;
    int32_t adResolution;
    int32_t pixels;
    int32_t minExposureUs;
    int32_t maxExposureUs;
    int32_t spectralDataLength;
    int32_t opticalBlackCount;
    bool adjustableSaturationVoltage;
    bool adjustableGain;
    bool tec;
};

// A catalogue entry whose properties are fixed at construction. Each sensor below is its own
// class deriving from this one.
class FixedSpectrometerSeries : public ISpectrometerSeries {
public:
    int32_t SensorID() const noexcept override { return v_.sensorId; }
    std::string_view SensorName() const noexcept override { return v_.sensorName; }
    std::string_view ProductClass() const noexcept override { return v_.productClass; }
    int32_t SensorADResolution() const noexcept override { return v_.adResolution; }
    int32_t SensorPixel() const noexcept override { return v_.pixels; }
    int32_t MiniExposureTime() const noexcept override { return v_.minExposureUs; }
    int32_t MaxExposureTime() const noexcept override { return v_.maxExposureUs; }
    int32_t SpectralDataLength() const noexcept override { return v_.spectralDataLength; }
    int32_t OpticalBlackCount() const noexcept override { return v_.opticalBlackCount; }
    bool IsAdjustableSaturationVoltage() const noexcept override { return v_.adjustableSaturationVoltage; }
    bool IsAdjustableGain() const noexcept override { return v_.adjustableGain; }
    bool IsTEC() const noexcept override { return v_.tec; }

protected:
    explicit FixedSpectrometerSeries(const SensorSeriesValues& values) noexcept : v_(values) {}

private:
    SensorSeriesValues v_;
};

class S11639 final : public FixedSpectrometerSeries {
public:
    S11639() noexcept;
};
class S13496 final : public FixedSpectrometerSeries {
public:
    S13496() noexcept;
};
class S10420x24 final : public FixedSpectrometerSeries {
public:
    S10420x24() noexcept;
};
class S703Xx24 final : public FixedSpectrometerSeries {
public:
    S703Xx24() noexcept;
};
class G9494 final : public FixedSpectrometerSeries {
public:
    G9494() noexcept;
};
class G11478 final : public FixedSpectrometerSeries {
public:
    G11478() noexcept;
};
class G11476 final : public FixedSpectrometerSeries {
public:
    G11476() noexcept;
};
class G11135 final : public FixedSpectrometerSeries {
public:
    G11135() noexcept;
};
class GLR1205 final : public FixedSpectrometerSeries {
public:
    GLR1205() noexcept;
};
class L972150M1 final : public FixedSpectrometerSeries {
public:
    L972150M1() noexcept;
};

// The catalogue, built once on first use (thread-safe), with look-ups by id and by name.
struct SpectrometerFactory {
    // The entry whose SensorID is `id`, or nullptr.
    static const ISpectrometerSeries* GetById(int32_t id) noexcept;
    // The entry whose SensorName equals `name` exactly (case-sensitive), or nullptr.
    static const ISpectrometerSeries* GetByName(std::string_view name) noexcept;
    // All entries in build order (S11639 first).
    static std::span<const ISpectrometerSeries* const> Entries() noexcept;
    // All entries of the id table, ascending SensorID: the list the host indexes.
    static std::span<const ISpectrometerSeries* const> SortedById() noexcept;
    // The entry a controller assumes before it has identified its device (sensor id 0x5501).
    static const ISpectrometerSeries& Default() noexcept;
};

}  // namespace corvane::protocol
