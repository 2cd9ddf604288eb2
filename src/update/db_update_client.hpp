// The two jobs of the firmware-update family on one serial port: a query of the board's
// firmware version, and an update that queries, compares versions, switches the board into its
// update mode, sends the .rbl file with YMODEM, listens to the board's closing output and ends by
// asking the user to check the new version by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "update/db_device_info.hpp"
#include "update/db_update_options.hpp"
#include "update/update_protocol_exception.hpp"
#include "update/update_serial_transport.hpp"
#include "update/update_trace.hpp"

namespace corvane::update {

class RblPackage;

std::string_view StatusName(DBUpdateStatus status) noexcept;

struct DBUpdateProgress {
    std::string Message;
    int64_t BytesDone = 0;
    int64_t BytesTotal = 0;  // length of the whole .rbl file
    DBUpdateStage Stage = DBUpdateStage::Querying;
    bool CanCancel = false;  // true while cancelling still has an effect (stages 0 to 2)
};

struct DBDeviceQueryResult {
    DBUpdateStatus Status = DBUpdateStatus::Succeeded;
    std::string Message;
    std::optional<DBDeviceInfo> DeviceInfo;
    std::vector<DBUpdateDiagnostic> Diagnostics;
};

struct DBUpdateResult {
    DBUpdateStatus Status = DBUpdateStatus::Succeeded;
    std::string Port;
    std::string Message;
    DBUpdateStage Stage = DBUpdateStage::Querying;
    std::optional<DBDeviceInfo> DeviceInfo;
    std::shared_ptr<const RblPackage> Package;
    bool TransferConfirmed = false;  // the end of the YMODEM batch was acknowledged
    bool DeviceAccepted = false;     // the board printed "rt_fota fw partition ok"
    std::optional<std::string> Interruption;
    std::vector<DBUpdateDiagnostic> Diagnostics;

    // The device's firmware version against the package's.
    FirmwareOperation Operation() const;
};

class DBUpdateClient {
public:
    using TransportFactory = std::function<std::unique_ptr<IUpdateTransport>(const std::string& portName)>;
    using ProgressCallback = std::function<void(const DBUpdateProgress&)>;

    // Takes a checked snapshot of `options` (see DBUpdateOptions::Snapshot). `factory` makes the
    // transport for a port name (an UpdateSerialTransport when empty).
    explicit DBUpdateClient(const DBUpdateOptions& options = {}, TransportFactory factory = {});

    const DBUpdateOptions& Options() const noexcept { return options_; }

    // The trimmed port name; a blank one or one holding a control character is the argument
    // error "请选择串口。" naming `value`.
    static std::string Port(std::string_view text);

    // Failures that mean the port could not be used: I/O (also the interruption error), access
    // denied, invalid operation, time-out, cancellation.
    static bool IsPortError(const std::exception& failure) noexcept;

    // Both jobs return status Busy at once when another job holds the claim on the same port
    // (PortClaim). A caller that shares the port with other users in the process (the C
    // boundary) claims it in their registry around the job. They run on a worker thread; the
    // callbacks are called there.
    DBDeviceQueryResult QueryAsync(std::string_view port, std::stop_token token,
                                   UpdateTrace::Callback diagnosticCallback = {});
    DBUpdateResult UpdateAsync(std::string_view port, std::shared_ptr<const RblPackage> package,
                               ProgressCallback progress, std::stop_token token,
                               UpdateTrace::Callback diagnosticCallback = {});

private:
    DBDeviceQueryResult QueryCore(const std::string& port, std::stop_token token, UpdateTrace::Callback callback);

    DBUpdateOptions options_;
    TransportFactory factory_;
};

}  // namespace corvane::update
