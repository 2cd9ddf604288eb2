// The firmware package, query and update exports: thin shells over RblPackage and
// DBUpdateClient. Packages and reports live in the handle table.
#include <cstring>
#include <memory>
#include <optional>

#include "abi/abi.hpp"
#include "abi/handles.hpp"
#include "corvane/corvane.h"
#include "management/ports.hpp"
#include "update/db_device_info.hpp"
#include "update/db_update_client.hpp"
#include "update/db_update_options.hpp"
#include "update/rbl_package.hpp"

using namespace corvane;

namespace {

// The object behind a package handle.
class PackageObject final : public abi::HandleObject {
public:
    explicit PackageObject(update::RblPackage package)
        : package_(std::make_shared<const update::RblPackage>(std::move(package))) {}
    const std::shared_ptr<const update::RblPackage>& Package() const noexcept { return package_; }

private:
    std::shared_ptr<const update::RblPackage> package_;
};

// The object behind a report handle: the outcome of a query, an update or a parsed reply.
class ReportObject final : public abi::HandleObject {
public:
    update::DBUpdateStatus Status = update::DBUpdateStatus::Succeeded;
    std::string Message;
    std::optional<update::DBDeviceInfo> Device;
    std::vector<update::DBUpdateDiagnostic> Trace;
    std::optional<update::DBUpdateResult> Update;
};

// Firmware jobs claim their port in the process-wide port registry before anything else, so a
// connected device, a discovery and a second job all keep off it while the job runs, and a job
// on a port that is taken fails at once with the registry's answer. Runs `job` while the
// registry holds `port` for it.
template <class Job>
auto WithPortClaimed(const std::string& port, Job&& job) {
    std::optional<decltype(job())> result;
    management::Ports::Exclusive(port, [&] { result.emplace(job()); });
    return std::move(*result);
}

int64_t Register(std::shared_ptr<abi::HandleObject> object) { return abi::Handles::Add(std::move(object)); }

update::DBUpdateOptions ReadOptions(const ::DBUpdateOptions* options) {
    update::DBUpdateOptions o;
    if (options == nullptr) return o;
    abi::CheckStructSize(options->struct_size, sizeof(::DBUpdateOptions));
    switch (options->terminator) {
        case DBUPDATE_TERMINATOR_NONE: o.Terminator = ""; break;
        case DBUPDATE_TERMINATOR_CR: o.Terminator = "\r"; break;
        case DBUPDATE_TERMINATOR_LF: o.Terminator = "\n"; break;
        case DBUPDATE_TERMINATOR_CRLF: o.Terminator = "\r\n"; break;
        default: throw ArgumentError("Invalid terminator.");
    }
    o.QueryTimeout = std::chrono::milliseconds(options->query_timeout_ms);
    o.IdleTimeout = std::chrono::milliseconds(options->idle_timeout_ms);
    o.StartTimeout = std::chrono::milliseconds(options->start_timeout_ms);
    o.AckTimeout = std::chrono::milliseconds(options->ack_timeout_ms);
    o.MaxRetries = options->max_retries;
    o.DataBlockSize = options->data_block_size;
    o.DeviceWaitTime = std::chrono::milliseconds(options->device_wait_ms);
    return o;
}

int32_t Flag(bool value) { return value ? 1 : 0; }

}  // namespace

// ---- packages ----

CORVANE_EXPORT DBUpdate_LoadPackage(const char* path, int64_t* package) {
    return abi::GuardCall([&] {
        *abi::Output(package) = 0;
        const std::string file = abi::ReadText(path);
        auto object = std::make_shared<PackageObject>(update::RblPackageReader::Read(file));
        *package = Register(std::move(object));
    });
}

CORVANE_EXPORT DBUpdate_ParsePackage(const uint8_t* bytes, size_t length, const char* fileName, int64_t* package) {
    return abi::GuardCall([&] {
        *abi::Output(package) = 0;
        const auto data = abi::ReadBytes(bytes, length);
        const std::string name = abi::ReadText(fileName);
        auto object = std::make_shared<PackageObject>(update::RblPackageReader::Parse(data, name));
        *package = Register(std::move(object));
    });
}

CORVANE_EXPORT DBUpdate_PackageDestroy(int64_t package) {
    return abi::GuardCall([&] { abi::Handles::Close<PackageObject>(package); });
}

CORVANE_EXPORT DBUpdate_GetPackageInfo(int64_t package, DBUpdatePackageInfo* info) {
    return abi::GuardCall([&] {
        auto lease = abi::Handles::Borrow<PackageObject>(package);
        abi::OutputStruct(info);
        const auto& p = *lease->Package();
        DBUpdatePackageInfo value{};
        value.struct_size = sizeof(DBUpdatePackageInfo);
        value.raw_size = p.RawSize();
        value.package_size = p.PackageSize();
        value.header_crc = p.HeaderCrc();
        value.body_crc = p.BodyCrc();
        std::memcpy(info, &value, sizeof value);
    });
}

CORVANE_EXPORT DBUpdate_GetPackageBytes(int64_t package, uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        auto lease = abi::Handles::Borrow<PackageObject>(package);
        abi::WriteBytes(lease->Package()->Bytes(), buffer, capacity, count);
    });
}

CORVANE_EXPORT DBUpdate_GetPackageText(int64_t package, int32_t field, char* buffer, size_t capacity,
                                       size_t* required) {
    return abi::GuardCall([&] {
        auto lease = abi::Handles::Borrow<PackageObject>(package);
        abi::WriteText(lease->Package()->Text(field), buffer, capacity, required);
    });
}

// ---- query and update ----

CORVANE_EXPORT DBUpdate_GetDefaultOptions(::DBUpdateOptions* options) {
    return abi::GuardCall([&] {
        abi::OutputStruct(options);
        const update::DBUpdateOptions d;
        ::DBUpdateOptions value{};
        value.struct_size = sizeof(::DBUpdateOptions);
        value.terminator = DBUPDATE_TERMINATOR_NONE;
        value.query_timeout_ms = static_cast<int32_t>(d.QueryTimeout.count());
        value.idle_timeout_ms = static_cast<int32_t>(d.IdleTimeout.count());
        value.start_timeout_ms = static_cast<int32_t>(d.StartTimeout.count());
        value.ack_timeout_ms = static_cast<int32_t>(d.AckTimeout.count());
        value.max_retries = d.MaxRetries;
        value.data_block_size = d.DataBlockSize;
        value.device_wait_ms = static_cast<int32_t>(d.DeviceWaitTime.count());
        std::memcpy(options, &value, sizeof value);
    });
}

CORVANE_EXPORT DBUpdate_Query(const char* port, const ::DBUpdateOptions* options, int64_t cancel, int64_t* report) {
    return abi::GuardCall([&] {
        *abi::Output(report) = 0;
        const std::string name = management::Ports::Key(abi::ReadText(port));
        update::DBUpdateClient client(ReadOptions(options));
        auto result = abi::Handles::WithCancellation(cancel, [&](std::stop_token token) {
            return WithPortClaimed(name, [&] { return client.QueryAsync(name, token); });
        });
        auto object = std::make_shared<ReportObject>();
        object->Status = result.Status;
        object->Message = std::move(result.Message);
        object->Device = std::move(result.DeviceInfo);
        object->Trace = std::move(result.Diagnostics);
        *report = Register(std::move(object));
    });
}

CORVANE_EXPORT DBUpdate_Update(const char* port, int64_t package, const ::DBUpdateOptions* options, int64_t cancel,
                               DBUpdateProgressCallback progress, void* progressUser, int64_t* report) {
    return abi::GuardCall([&] {
        *abi::Output(report) = 0;
        const std::string name = management::Ports::Key(abi::ReadText(port));
        auto lease = abi::Handles::Borrow<PackageObject>(package);
        update::DBUpdateClient client(ReadOptions(options));
        update::DBUpdateClient::ProgressCallback onProgress;
        if (progress != nullptr) {
            onProgress = [progress, progressUser](const update::DBUpdateProgress& p) {
                progress(static_cast<int32_t>(p.Stage), p.BytesDone, p.BytesTotal, Flag(p.CanCancel), p.Message.c_str(),
                         progressUser);
            };
        }
        auto result = abi::Handles::WithCancellation(cancel, [&](std::stop_token token) {
            return WithPortClaimed(name, [&] { return client.UpdateAsync(name, lease->Package(), onProgress, token); });
        });
        auto object = std::make_shared<ReportObject>();
        object->Status = result.Status;
        object->Message = result.Message;
        object->Device = result.DeviceInfo;
        object->Trace = result.Diagnostics;
        object->Update = std::move(result);
        *report = Register(std::move(object));
    });
}

CORVANE_EXPORT DBUpdate_CompareVersions(const char* deviceVersion, const char* packageVersion, int32_t* operation) {
    return abi::GuardCall([&] {
        auto* out = abi::Output(operation);
        // Either version may be absent (NULL): the change is then unknown.
        std::optional<std::string> device, packaged;
        if (deviceVersion != nullptr) device = abi::ReadText(deviceVersion);
        if (packageVersion != nullptr) packaged = abi::ReadText(packageVersion);
        const auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        *out = static_cast<int32_t>(update::FirmwareVersionPolicy::Compare(view(device), view(packaged)));
    });
}

CORVANE_EXPORT DBUpdate_ParseDeviceInfo(const uint8_t* reply, size_t length, int64_t* report) {
    return abi::GuardCall([&] {
        *abi::Output(report) = 0;
        const auto bytes = abi::ReadBytes(reply, length);
        auto object = std::make_shared<ReportObject>();
        object->Device = update::DBDeviceInfoParser::Parse(bytes);
        object->Status = object->Device->FirmwareVersion() ? update::DBUpdateStatus::Succeeded
                                                           : update::DBUpdateStatus::UnrecognizedReply;
        *report = Register(std::move(object));
    });
}

CORVANE_EXPORT DBUpdate_GetResultInfo(int64_t report, DBUpdateResultInfo* info) {
    return abi::GuardCall([&] {
        auto lease = abi::Handles::Borrow<ReportObject>(report);
        abi::OutputStruct(info);
        const ReportObject& r = *lease;
        DBUpdateResultInfo value{};
        value.struct_size = sizeof(DBUpdateResultInfo);
        value.status = static_cast<int32_t>(r.Status);
        if (r.Update) {
            value.stage = static_cast<int32_t>(r.Update->Stage);
            value.operation = static_cast<int32_t>(r.Update->Operation());
            value.transfer_confirmed = Flag(r.Update->TransferConfirmed);
            value.device_accepted = Flag(r.Update->DeviceAccepted);
            value.manual_verification = Flag(r.Update->Status == update::DBUpdateStatus::AwaitingManualVerification);
        }
        value.diagnostic_count = static_cast<int32_t>(r.Trace.size());
        std::memcpy(info, &value, sizeof value);
    });
}

CORVANE_EXPORT DBUpdate_GetResultText(int64_t report, int32_t field, char* buffer, size_t capacity, size_t* required) {
    return abi::GuardCall([&] {
        auto lease = abi::Handles::Borrow<ReportObject>(report);
        const ReportObject& r = *lease;
        const auto deviceText = [&](const std::optional<std::string>& (update::DBDeviceInfo::*member)() const) {
            if (!r.Device) return std::string();
            const auto& value = ((*r.Device).*member)();
            return value ? *value : std::string();
        };
        std::string text;
        switch (field) {
            case DBUPDATE_RESULT_FIELD_MESSAGE: text = r.Message; break;
            case DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION:
                text = deviceText(&update::DBDeviceInfo::FirmwareVersion);
                break;
            case DBUPDATE_RESULT_FIELD_HARDWARE_VERSION:
                text = deviceText(&update::DBDeviceInfo::HardwareVersion);
                break;
            case DBUPDATE_RESULT_FIELD_BOARD: text = deviceText(&update::DBDeviceInfo::Board); break;
            case DBUPDATE_RESULT_FIELD_AD_CHIP: text = deviceText(&update::DBDeviceInfo::AdChip); break;
            case DBUPDATE_RESULT_FIELD_INTERRUPTION:
                if (r.Update && r.Update->Interruption) text = *r.Update->Interruption;
                break;
            default: throw ArgumentError("Unknown result field.");
        }
        abi::WriteText(text, buffer, capacity, required);
    });
}

CORVANE_EXPORT DBUpdate_GetRawReply(int64_t report, uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        auto lease = abi::Handles::Borrow<ReportObject>(report);
        static const std::vector<uint8_t> none;
        abi::WriteBytes(lease->Device ? lease->Device->RawReply() : none, buffer, capacity, count);
    });
}

CORVANE_EXPORT DBUpdate_GetDiagnostic(int64_t report, int32_t index, char* buffer, size_t capacity, size_t* required) {
    return abi::GuardCall([&] {
        auto lease = abi::Handles::Borrow<ReportObject>(report);
        const auto& trace = lease->Trace;
        if (index < 0 || static_cast<std::size_t>(index) >= trace.size())
            throw ArgumentError("Invalid diagnostic index.");
        abi::WriteText(trace[static_cast<std::size_t>(index)].ToString(), buffer, capacity, required);
    });
}

CORVANE_EXPORT DBUpdate_ResultDestroy(int64_t report) {
    return abi::GuardCall([&] { abi::Handles::Close<ReportObject>(report); });
}
