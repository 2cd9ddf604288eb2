#include "update/db_update_client.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "common/worker_thread.hpp"
#include "serial/port_messages.hpp"
#include "update/port_claim.hpp"
#include "update/rbl_package.hpp"
#include "update/update_port_errors.hpp"
#include "update/update_serial_session.hpp"
#include "update/ymodem_sender.hpp"

namespace corvane::update {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const kBusy = "所选端口正在查询或刷写。";

// Decimal with digit grouping: 1234567 -> "1,234,567".
std::string Grouped(int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return value < 0 ? "-" + out : out;
}

std::optional<std::string_view> View(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// One update from start to end; the state of UpdateCore.
class UpdateJob {
public:
    UpdateJob(const DBUpdateOptions& options, const DBUpdateClient::TransportFactory& factory, std::string port,
              std::shared_ptr<const RblPackage> package, const DBUpdateClient::ProgressCallback& progress,
              std::stop_token token, UpdateTrace::Callback callback)
        : options_(options),
          factory_(factory),
          port_(std::move(port)),
          package_(std::move(package)),
          progress_(progress),
          token_(std::move(token)),
          trace_(std::move(callback)),
          total_(static_cast<int64_t>(package_->Bytes().size())) {}

    DBUpdateResult Run();

private:
    void Report(DBUpdateStage stage, const std::string& message, bool canCancel, int64_t bytesDone);
    void WaitForDevice();
    void ReportAcceptance();
    DBUpdateResult ManualVerification();
    DBUpdateResult End(DBUpdateStatus status, const std::string& message);
    DBUpdateResult PortFailure(const std::exception& e);
    void Abort() noexcept {
        if (sender_) sender_->Abort();
    }
    void DisposeSession() noexcept {
        if (!session_) return;
        if (session_->Accepted()) deviceAccepted_ = true;
        session_->Dispose();
    }

    const DBUpdateOptions& options_;
    const DBUpdateClient::TransportFactory& factory_;
    std::string port_;
    std::shared_ptr<const RblPackage> package_;
    const DBUpdateClient::ProgressCallback& progress_;
    std::stop_token token_;
    UpdateTrace trace_;
    int64_t total_;

    std::optional<UpdateSerialSession> session_;
    std::optional<YModemSender> sender_;
    std::optional<DBDeviceInfo> device_;
    std::optional<DBUpdateStage> lastReport_;
    bool portOpened_ = false;
    bool commandSent_ = false;
    bool finishing_ = false;
    bool transferConfirmed_ = false;
    bool deviceAccepted_ = false;
    std::optional<std::string> interruption_;
};

void UpdateJob::Report(DBUpdateStage stage, const std::string& message, bool canCancel, int64_t bytesDone) {
    const bool step = stage == DBUpdateStage::Transferring && lastReport_ == DBUpdateStage::Transferring;
    lastReport_ = stage;
    trace_.SetStage(stage);
    if (!step) trace_.Note(message);
    if (!progress_) return;
    try {
        progress_(DBUpdateProgress{message, bytesDone, total_, stage, canCancel});
    } catch (const std::exception& e) {
        trace_.Note(std::string("进度回调异常：") + e.what());
    } catch (...) {
        trace_.Note("进度回调异常：unknown failure");
    }
}

DBUpdateResult UpdateJob::Run() {
    try {
        Report(DBUpdateStage::Querying, "正在现场查询当前固件版本…", true, 0);
        ThrowIfCancellationRequested(token_);
        session_.emplace(factory_(port_), trace_, port_);
        session_->Open();
        portOpened_ = true;
        sender_.emplace(*session_, options_.ForYModem());
        device_ = session_->Query(options_, token_);
        const auto operation = FirmwareVersionPolicy::Compare(View(device_->FirmwareVersion()), package_->Version());
        trace_.Note("操作性质：" + std::string(OperationName(operation)));

        Report(DBUpdateStage::EnteringUpdate, "正在请求固件升级，等待设备回复 C…", true, 0);
        session_->StartCapture();
        commandSent_ = true;
        session_->Command("updateapp", options_);
        sender_->WaitForStart(token_);

        Report(DBUpdateStage::Transferring, "正在传输原始 RBL 文件…", true, 0);
        sender_->SendData(
            *package_,
            [&](int64_t sent) {
                Report(DBUpdateStage::Transferring, "已确认 " + Grouped(sent) + " / " + Grouped(total_) + " 字节", true,
                       sent);
            },
            token_);

        finishing_ = true;
        Report(DBUpdateStage::FinishingTransfer, "正在结束 YMODEM；设备可能开始处理，取消已关闭。", false, total_);
        try {
            sender_->Finish();
            transferConfirmed_ = true;
        } catch (const UpdateProtocolException& e) {
            if (e.Status() != DBUpdateStatus::TransferFailed) throw;
            trace_.Note(std::string("结束握手未确认，将等待设备处理信息并交由用户手动核验：") + e.what());
        } catch (const std::exception& e) {
            if (!DBUpdateClient::IsPortError(e)) throw;
            interruption_ = FailureText(e);
            trace_.Note("PORT_INTERRUPTED 结束握手期间通信中断：" + FailureText(e));
        }

        Report(DBUpdateStage::WaitingForDevice,
               transferConfirmed_ ? "文件传输完成，正在监听设备处理回复；通信结束后请手动刷新串口并查询版本。"
                                  : "传输结束握手未确认，正在监听设备处理回复；请保持供电。",
               false, total_);
        if (!interruption_) WaitForDevice();
        return ManualVerification();
    } catch (const UpdateProtocolException& e) {
        if (!finishing_ && commandSent_ && e.Status() != DBUpdateStatus::DeviceCancelled &&
            e.Status() != DBUpdateStatus::DeviceRejected)
            Abort();
        return End(e.Status(), e.what());
    } catch (const CancelledError& e) {
        if (token_.stop_requested() && !finishing_) {
            if (commandSent_) {
                Abort();
                return End(DBUpdateStatus::Cancelled, "传输已取消，已请求设备退出 YMODEM。");
            }
            return End(DBUpdateStatus::Cancelled, "刷写已取消，尚未发送升级命令。");
        }
        return PortFailure(e);
    } catch (const std::exception& e) {
        if (!DBUpdateClient::IsPortError(e)) {
            DisposeSession();
            throw;
        }
        return PortFailure(e);
    }
}

DBUpdateResult UpdateJob::PortFailure(const std::exception& e) {
    if (finishing_) {
        interruption_ = FailureText(e);
        trace_.Note("PORT_INTERRUPTED 设备处理期间通信中断：" + FailureText(e));
        return ManualVerification();
    }
    if (commandSent_) Abort();
    trace_.Note(FailureText(e));
    return End(portOpened_ ? DBUpdateStatus::TransferFailed : DBUpdateStatus::PortUnavailable,
               std::string("串口通信失败：") + e.what());
}

void UpdateJob::ReportAcceptance() {
    Report(DBUpdateStage::WaitingForDevice,
           "设备已接受固件（rt_fota fw partition ok）；请保持供电，稍后手动选择串口查询版本。", false, total_);
}

void UpdateJob::WaitForDevice() {
    bool accepted = session_->Accepted();
    if (accepted) ReportAcceptance();
    const std::stop_token never;
    const auto deadline = Clock::now() + options_.DeviceWaitTime;
    bool previousWasCan = false;
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero()) break;
        int value;
        try {
            value = session_->ReadByte(std::min(left, milliseconds(100)), never);
        } catch (const UpdateProtocolException&) {
            throw;
        } catch (const std::exception& e) {
            if (!DBUpdateClient::IsPortError(e)) throw;
            trace_.Note("PORT_INTERRUPTED 监听设备处理回复时通信中断：" + FailureText(e));
            interruption_ = FailureText(e);
            return;
        }
        if (value >= 0) {
            const bool isCan = value == YModemSender::CAN;
            if (isCan && previousWasCan) {
                session_->CaptureTerminalReply();
                session_->ThrowIfRejected();
                throw UpdateProtocolException(DBUpdateStatus::DeviceCancelled, kDeviceCancelled);
            }
            previousWasCan = isCan;
        }
        if (!accepted && session_->Accepted()) {
            accepted = true;
            trace_.Note("已收到 rt_fota fw partition ok；监听本次通讯结束，随后等待用户手动查询版本。");
            ReportAcceptance();
        }
    }
    trace_.Note("设备处理回复监听时间已结束；即将由程序释放本机串口，不代表下位机主动关闭。");
}

DBUpdateResult UpdateJob::ManualVerification() {
    if (session_ && session_->Accepted()) deviceAccepted_ = true;
    DisposeSession();
    std::string message = transferConfirmed_ ? "固件包传输完成。" : "固件数据已发送，但 YMODEM 结束握手未确认。";
    message += deviceAccepted_ ? "已收到设备接受回复 rt_fota fw partition ok。" : "尚未收到明确的设备接受回复。";
    if (interruption_)
        message +=
            "检测到串口通信中断（" + *interruption_ + "）；可能与设备重启或 USB 连接变化有关，无法确定关闭发起方。";
    else
        message += "设备处理监听已结束，程序已释放本机串口。";
    message += "请保持设备供电，等待重启后手动刷新串口、选择目标端口，再查询 appswver 核对目标版本 " +
               package_->Version() + "。当前尚未确认写入结果。";
    Report(DBUpdateStage::AwaitingManualVerification, message, false, total_);
    return End(DBUpdateStatus::AwaitingManualVerification, message);
}

DBUpdateResult UpdateJob::End(DBUpdateStatus status, const std::string& message) {
    if (session_ && session_->Accepted()) deviceAccepted_ = true;
    trace_.Note(std::string(StatusName(status)) + ": " + message);
    DisposeSession();
    DBUpdateResult result;
    result.Status = status;
    result.Port = port_;
    result.Message = message;
    result.Stage = trace_.Stage();
    result.DeviceInfo = device_;
    result.Package = package_;
    result.TransferConfirmed = transferConfirmed_;
    result.DeviceAccepted = deviceAccepted_;
    result.Interruption = interruption_;
    result.Diagnostics = trace_.Diagnostics();
    return result;
}

}  // namespace

std::string_view StatusName(DBUpdateStatus status) noexcept {
    switch (status) {
        case DBUpdateStatus::Succeeded: return "Succeeded";
        case DBUpdateStatus::Busy: return "Busy";
        case DBUpdateStatus::PortUnavailable: return "PortUnavailable";
        case DBUpdateStatus::QueryTimeout: return "QueryTimeout";
        case DBUpdateStatus::UnrecognizedReply: return "UnrecognizedReply";
        case DBUpdateStatus::HandshakeTimeout: return "HandshakeTimeout";
        case DBUpdateStatus::DeviceCancelled: return "DeviceCancelled";
        case DBUpdateStatus::DeviceRejected: return "DeviceRejected";
        case DBUpdateStatus::TransferFailed: return "TransferFailed";
        case DBUpdateStatus::ReconnectFailed: return "ReconnectFailed";
        case DBUpdateStatus::VerificationFailed: return "VerificationFailed";
        case DBUpdateStatus::ResultUnconfirmed: return "ResultUnconfirmed";
        case DBUpdateStatus::Cancelled: return "Cancelled";
        case DBUpdateStatus::AwaitingManualVerification: return "AwaitingManualVerification";
    }
    return "Unknown";
}

FirmwareOperation DBUpdateResult::Operation() const {
    const std::optional<std::string_view> device = DeviceInfo && DeviceInfo->FirmwareVersion()
                                                       ? std::optional<std::string_view>(*DeviceInfo->FirmwareVersion())
                                                       : std::nullopt;
    const std::optional<std::string_view> package =
        Package ? std::optional<std::string_view>(Package->Version()) : std::nullopt;
    return FirmwareVersionPolicy::Compare(device, package);
}

DBUpdateClient::DBUpdateClient(const DBUpdateOptions& options, TransportFactory factory)
    : options_(options.Snapshot()), factory_(std::move(factory)) {
    if (!factory_) factory_ = [](const std::string& port) { return std::make_unique<UpdateSerialTransport>(port); };
}

std::string DBUpdateClient::Port(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    const std::string_view name = text.substr(begin, end - begin);
    bool control = false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) control = true;
    }
    if (name.empty() || control) throw ArgumentError(serial::messages::kSelectPort, "value");
    return std::string(name);
}

bool DBUpdateClient::IsPortError(const std::exception& f) noexcept {
    return dynamic_cast<const IoError*>(&f) != nullptr || dynamic_cast<const AccessDeniedError*>(&f) != nullptr ||
           dynamic_cast<const InvalidOperationError*>(&f) != nullptr ||
           dynamic_cast<const TimeoutError*>(&f) != nullptr || dynamic_cast<const CancelledError*>(&f) != nullptr;
}

DBDeviceQueryResult DBUpdateClient::QueryAsync(std::string_view portText, std::stop_token token,
                                               UpdateTrace::Callback diagnosticCallback) {
    const std::string port = Port(portText);
    const PortClaim claim(port);
    if (!claim.Held()) return DBDeviceQueryResult{DBUpdateStatus::Busy, kBusy, std::nullopt, {}};
    DBDeviceQueryResult result;
    RunOnWorkerThread([&] { result = QueryCore(port, token, diagnosticCallback); });
    return result;
}

DBDeviceQueryResult DBUpdateClient::QueryCore(const std::string& port, std::stop_token token,
                                              UpdateTrace::Callback callback) {
    UpdateTrace trace(std::move(callback));
    std::optional<UpdateSerialSession> session;
    const auto finish = [&](DBUpdateStatus status, std::string message, std::optional<DBDeviceInfo> info) {
        if (session) session->Dispose();
        return DBDeviceQueryResult{status, std::move(message), std::move(info), trace.Diagnostics()};
    };
    try {
        ThrowIfCancellationRequested(token);
        session.emplace(factory_(port), trace, port);
        session->Open();
        DBDeviceInfo info = session->Query(options_, token);
        session->Dispose();
        if (info.FirmwareVersion()) return finish(DBUpdateStatus::Succeeded, "已读取设备信息。", std::move(info));
        return finish(DBUpdateStatus::UnrecognizedReply, "已收到回复，但未识别固件版本；请查看原始回复。",
                      std::move(info));
    } catch (const UpdateProtocolException& e) {
        trace.Note(e.what());
        return finish(e.Status(), e.what(), std::nullopt);
    } catch (const std::exception& e) {
        if (dynamic_cast<const CancelledError*>(&e) && token.stop_requested())
            return finish(DBUpdateStatus::Cancelled, "查询已取消。", std::nullopt);
        if (!IsPortError(e)) {
            if (session) session->Dispose();
            throw;
        }
        trace.Note(FailureText(e));
        return finish(DBUpdateStatus::PortUnavailable, std::string("无法使用所选串口：") + e.what(), std::nullopt);
    }
}

DBUpdateResult DBUpdateClient::UpdateAsync(std::string_view portText, std::shared_ptr<const RblPackage> package,
                                           ProgressCallback progress, std::stop_token token,
                                           UpdateTrace::Callback diagnosticCallback) {
    if (!package) throw ArgumentNullError("package");
    const std::string port = Port(portText);
    const PortClaim claim(port);
    if (!claim.Held()) {
        DBUpdateResult busy;
        busy.Status = DBUpdateStatus::Busy;
        busy.Port = port;
        busy.Message = kBusy;
        busy.Package = package;
        return busy;
    }
    DBUpdateResult result;
    RunOnWorkerThread([&] {
        UpdateJob job(options_, factory_, port, package, progress, token, diagnosticCallback);
        result = job.Run();
    });
    return result;
}

}  // namespace corvane::update
