// Sensor catalogue exports: the ten catalogue entries, by index (ascending id), id or name.
#include <cstring>

#include "abi/abi.hpp"
#include "abi/sensor_info.hpp"
#include "corvane/corvane.h"

using namespace corvane;
using protocol::ISpectrometerSeries;
using protocol::SpectrometerFactory;

namespace corvane::abi {

void FillSensorInfo(const ISpectrometerSeries* sensor, VX640SensorInfo* info) {
    OutputStruct(info);
    if (sensor == nullptr) throw AbiError(kNotFound, kUnknownSensorMessage);

    // Built aside and copied in one piece, so a failure leaves the caller's structure untouched.
    VX640SensorInfo value;
    std::memset(&value, 0, sizeof value);
    value.struct_size = static_cast<uint32_t>(sizeof value);
    value.sensor_id = sensor->SensorID();
    value.ad_resolution = sensor->SensorADResolution();
    value.pixel_count = sensor->SensorPixel();
    value.min_exposure_us = sensor->MiniExposureTime();
    value.max_exposure_us = sensor->MaxExposureTime();
    value.spectral_data_length = sensor->SpectralDataLength();
    value.optical_black_count = sensor->OpticalBlackCount();
    value.adjustable_saturation_voltage = sensor->IsAdjustableSaturationVoltage() ? 1 : 0;
    value.adjustable_gain = sensor->IsAdjustableGain() ? 1 : 0;
    value.has_tec = sensor->IsTEC() ? 1 : 0;
    CopyText(sensor->SensorName(), value.sensor_name, sizeof value.sensor_name);
    CopyText(sensor->ProductClass(), value.product_class, sizeof value.product_class);
    std::memcpy(info, &value, sizeof value);
}

}  // namespace corvane::abi

CORVANE_EXPORT VX640_GetSensorCount(size_t* count) {
    return abi::GuardCall([&] { *abi::Output(count) = SpectrometerFactory::SortedById().size(); });
}

CORVANE_EXPORT VX640_GetSensorAt(size_t index, VX640SensorInfo* info) {
    return abi::GuardCall([&] {
        const auto list = SpectrometerFactory::SortedById();
        abi::FillSensorInfo(index < list.size() ? list[index] : nullptr, info);
    });
}

CORVANE_EXPORT VX640_GetSensorById(int32_t id, VX640SensorInfo* info) {
    return abi::GuardCall([&] { abi::FillSensorInfo(SpectrometerFactory::GetById(id), info); });
}

CORVANE_EXPORT VX640_GetSensorByName(const char* name, VX640SensorInfo* info) {
    return abi::GuardCall([&] {
        abi::OutputStruct(info);  // output first, as every export does
        const std::string text = abi::ReadText(name);
        abi::FillSensorInfo(SpectrometerFactory::GetByName(text), info);
    });
}
