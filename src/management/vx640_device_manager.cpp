/*
 * Keeps one entry per port name, holding the port's controller and the outcome of its last probe
 * or connect. SearchDevice starts a probe thread for each eligible port and then collects the
 * results, while GetControllerAsync initialises a single port and hands out its controller. The
 * port's gate keeps a probe and a connect apart, searchGate_ admits one search at a time, and
 * mutex_ guards the entry fields for short holds. Searches and connects are counted between
 * BeginOperation and EndOperation, so that shutdown can refuse new ones, stop the running ones and
 * wait for them before it finishes.
 */
#include "management/vx640_device_manager.hpp"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "board/discovered_device.hpp"
#include "common/scope_exit.hpp"
#include "serial/serial_port_discovery.hpp"

namespace corvane::management {

namespace {

using controller::VX640Controller;
using Clock = std::chrono::steady_clock;

constexpr const char* kObjectName = "VX640DeviceManager";
constexpr const char* kNoSerialMessage = "未读到有效的出厂序列号，请检查通信后重试。";
constexpr const char* kAccessDeniedDescription = "无法访问串口，可能已被其他程序占用或没有访问权限。";
constexpr std::string_view kVX640Prefix = "VX640:";
constexpr std::string_view kQB730Prefix = "QB730:";

bool ContainsPort(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::any_of(names, [&](const std::string& n) { return serial::EqualsOrdinalIgnoreCase(n, name); });
}

std::string PortMessage(const std::string& portName, std::string_view tail) {
    return "端口 " + portName + std::string(tail);
}

}  // namespace

// One port entry; every field but the controller and the gate is guarded by the manager's lock.
struct VX640DeviceManager::Entry {
    // Created together with the entry and not replaced afterwards, so repeated connects to a port
    // return the same controller.
    std::shared_ptr<VX640Controller> Controller;
    // Shared because the probe thread holds its own copy and releases the gate through it.
    std::shared_ptr<Gate> PortGate = std::make_shared<Gate>();  // a running probe or connect
    std::shared_ptr<ProbeTask> Probe;                           // the last probe started
    std::string SerialNumber;
    std::optional<std::string> FailureMessage;
    // 0 is no failure, 1 a device that is not a supported VX640, 2 access denied, 3 a time-out or
    // cancellation, 4 any other error.
    int32_t FailureKind = 0;
    bool Present = false;
    // The manager's own view, kept beside the controller's IsIdentified; StartProbe skips a port
    // without force only when both are true.
    bool Identified = false;
    bool Connecting = false;
};

// ---- Construction ----------------------------------------------------------------------------

VX640DeviceManager::VX640DeviceManager() : VX640DeviceManager({}, {}, {}, Options{}) {}

VX640DeviceManager::VX640DeviceManager(
    PortSource portSource, DeviceStep probeStep, DeviceStep initializationStep, Options options,
    std::function<std::shared_ptr<VX640Controller>(const std::string&)> controllerFactory)
    : portSource_(std::move(portSource)),
      probeStep_(std::move(probeStep)),
      initializationStep_(std::move(initializationStep)),
      probeTimeout_(options.ProbeTimeout),
      controllerFactory_(std::move(controllerFactory)) {
    // A probe's deadline is its start time plus this value, so zero or less would have every probe
    // expired as it starts.
    if (probeTimeout_ <= Clock::duration::zero()) throw ArgumentOutOfRangeError("probeTimeout");
    if (!portSource_) portSource_ = [] { return serial::GetPlatformPortNames(); };
    if (!probeStep_) {
        probeStep_ = [](VX640Controller& c, const std::string& port, std::stop_token t) {
            return c.ProbeAsync(port, std::move(t));
        };
    }
    if (!initializationStep_) {
        initializationStep_ = [](VX640Controller& c, const std::string& port, std::stop_token t) {
            return c.InitializeDeviceConnection(port, std::move(t));
        };
    }
    if (!controllerFactory_) {
        controllerFactory_ = [](const std::string& port) { return std::make_shared<VX640Controller>(port); };
    }
}

VX640DeviceManager::~VX640DeviceManager() {
    try {
        Dispose();
    } catch (...) {
        // A failed close of a controller cannot be reported from a destructor.
    }
}

// ---- Keys and error classification ---------------------------------------------------------

std::string VX640DeviceManager::ParsePort(std::string_view key) {
    if (serial::IsBlank(key)) throw ArgumentError("请选择设备端口。", "value");
    // "COM3:VX640:A100" gives "COM3". Without a colon, find returns npos and substr keeps the
    // whole key; ":A100" leaves an empty port and is refused.
    const std::string_view port = serial::TrimWhiteSpace(key.substr(0, key.find(':')));
    if (port.empty()) throw ArgumentError("设备端口不能为空。", "value");
    return std::string(port);
}

std::optional<std::string> VX640DeviceManager::ParseExpectedSerialNumber(std::string_view key) {
    // "COM3:VX640:A100" and "COM3:A100" both give "A100"; "COM3" and "COM3:" give none, which
    // means that any serial number is accepted. A key that names a QB730 after the port is refused
    // rather than opened as a spectrometer.
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view serial = key.substr(colon + 1);
    if (serial.starts_with(kQB730Prefix)) throw ArgumentError("QB730 设备不能映射为 VX640 控制器。", "portOrDeviceKey");
    if (serial.starts_with(kVX640Prefix)) serial.remove_prefix(kVX640Prefix.size());
    serial = serial::TrimWhiteSpace(serial);
    if (serial.empty()) return std::nullopt;
    return std::string(serial);
}

int32_t VX640DeviceManager::Classify(const std::exception& error) noexcept {
    // The exact type is compared, so an exception class derived from AccessDeniedError is not
    // classified as 2. GetControllerAsync depends on this order: it records the failure before it
    // wraps the error in a nested exception, whose type is a derived one.
    if (typeid(error) == typeid(AccessDeniedError)) return 2;
    if (dynamic_cast<const TimeoutError*>(&error) || dynamic_cast<const CancelledError*>(&error)) return 3;
    return 4;
}

std::string VX640DeviceManager::Describe(const std::exception& error) {
    if (typeid(error) == typeid(AccessDeniedError)) return std::string(kAccessDeniedDescription) + error.what();
    return error.what();
}

// ---- Operation bracket -----------------------------------------------------------------------

std::shared_ptr<LinkedStopSource> VX640DeviceManager::BeginOperation(std::stop_token token) {
    // ShutdownAsync sets closed_ under the same lock, so once it is set the count can only fall.
    // The increment comes last, after the steps that may throw; each successful call needs exactly
    // one EndOperation.
    std::lock_guard lock(mutex_);
    if (closed_) throw ObjectDisposedError(kObjectName);
    auto source = std::make_shared<LinkedStopSource>();
    source->Link(token);
    source->Link(shutdown_.get_token());
    ++runningOperations_;
    return source;
}

void VX640DeviceManager::EndOperation() {
    std::lock_guard lock(mutex_);
    // Only shutdown waits on this condition, so there is nobody to notify before closed_ is set.
    if (--runningOperations_ == 0 && closed_) operationsEnded_.notify_all();
}

// ---- Entries and states ----------------------------------------------------------------------

std::shared_ptr<VX640DeviceManager::Entry> VX640DeviceManager::GetOrCreateEntryLocked(const std::string& portName) {
    // The caller holds mutex_. Entries are not removed when a port disappears, so its controller
    // is found again when the port returns. If the factory throws, the map is unchanged.
    auto it = entries_.find(portName);
    if (it != entries_.end()) return it->second;
    auto entry = std::make_shared<Entry>();
    entry->Controller = controllerFactory_(portName);
    entries_.emplace(portName, entry);
    return entry;
}

// The caller holds mutex_. The last serial number stays in the entry: GetDeviceStates still shows
// it, while Devices drops the port because Identified is false.
void VX640DeviceManager::SetFailureLocked(Entry& entry, int32_t kind, std::string message) {
    entry.Identified = false;
    entry.FailureKind = kind;
    entry.FailureMessage = std::move(message);
}

// Takes mutex_ itself, so it must be called without it.
void VX640DeviceManager::RecordFailure(Entry& entry, const std::string& portName, const std::exception& error) {
    std::string message = PortMessage(portName, "：" + Describe(error));
    std::lock_guard lock(mutex_);
    SetFailureLocked(entry, Classify(error), std::move(message));
}

VX640DeviceState VX640DeviceManager::StateOfLocked(const std::string& portName, const Entry& entry) const {
    const VX640Controller& c = *entry.Controller;
    VX640DeviceState row;
    row.PortName = portName;
    row.SerialNumber = entry.SerialNumber;
    if (std::string firmware = c.FirmwareVersion(); !serial::IsBlank(firmware))
        row.FirmwareVersion = std::move(firmware);
    const std::optional<std::string> acquisitionError = c.LastAcquisitionError();
    // The recorded failure takes precedence over the controller's acquisition error. An
    // acquisition error alone gives state 6 with FailureKind still 0.
    row.FailureText = entry.FailureMessage ? entry.FailureMessage : acquisitionError;
    row.FailureKind = entry.FailureKind;
    row.Present = entry.Present;
    row.Identified = entry.Identified;
    // The first match wins, so the order matters. Connecting precedes the presence check because a
    // port can be connected before any search has listed it. An absent port with an old failure
    // reports 5, not 6, and acquiring is tested before busy so that it keeps its own code.
    // DeviceManager keeps boards off ports in states 1, 3 and 4.
    if (c.IsClosed())
        row.StateCode = 7;
    else if (entry.Connecting)
        row.StateCode = 1;
    else if (!entry.Present)
        row.StateCode = 5;
    else if (c.IsAcquiring())
        row.StateCode = 4;
    else if (c.IsBusy())
        row.StateCode = 3;
    else if (entry.FailureKind != 0 || acquisitionError)
        row.StateCode = 6;
    else if (c.IsIdentified())
        row.StateCode = 2;
    else
        row.StateCode = 0;
    return row;
}

std::vector<VX640DeviceState> VX640DeviceManager::GetDeviceStates() const {
    std::lock_guard lock(mutex_);
    std::vector<VX640DeviceState> rows;
    rows.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) rows.push_back(StateOfLocked(name, *entry));  // map order
    return rows;
}

std::vector<VX640DeviceState> VX640DeviceManager::Devices() const {
    std::vector<VX640DeviceState> rows = GetDeviceStates();
    // Filters on the flags and not on StateCode, so an identified device that is busy or acquiring
    // stays in the list.
    std::erase_if(rows, [](const VX640DeviceState& r) { return !r.Present || !r.Identified; });
    return rows;
}

// ---- Search ----------------------------------------------------------------------------------

bool VX640DeviceManager::SearchDevice(bool force, std::stop_token token) {
    const std::shared_ptr<LinkedStopSource> linked = BeginOperation(std::move(token));
    const ScopeExit end([this] { EndOperation(); });
    const std::stop_token searchToken = linked->Token();
    searchGate_.Acquire(searchToken);
    GateHold searchHold(searchGate_);

    std::vector<std::string> names;
    // Names that differ only in case count as one port: from "COM3" and "com3" the first is kept.
    for (std::string& name : portSource_())
        if (!ContainsPort(names, name)) names.push_back(std::move(name));
    std::ranges::stable_sort(names, serial::PortNameLess{});

    std::vector<std::shared_ptr<Entry>> listed;
    {
        std::lock_guard lock(mutex_);
        // Without force, an unchanged port list whose entries are all identified and free of
        // failures is answered from memory. Both lists went through the same sort, so comparing
        // them position by position is enough. Two empty lists also match and give false.
        if (!force && names.size() == lastSearch_.size() &&
            std::ranges::equal(names, lastSearch_, serial::EqualsOrdinalIgnoreCase)) {
            const bool allKnown = std::ranges::all_of(names, [&](const std::string& n) {
                auto it = entries_.find(n);
                return it != entries_.end() && it->second->Identified && it->second->FailureKind == 0;
            });
            if (allKnown) return !names.empty();
        }
        for (auto& [name, entry] : entries_) {
            entry->Present = ContainsPort(names, name);
            if (!entry->Present) {
                // Clearing this flag is enough to have the port probed again when it returns,
                // possibly with another device on it. The controller's own identification is left
                // alone while it is busy.
                entry->Identified = false;
                if (!entry->Controller->IsBusy()) entry->Controller->ClearIdentification();
            }
        }
        for (const std::string& name : names) {
            // Entries are added in the order of names, so listed[i] and names[i] refer to the same
            // port in the loops below.
            auto entry = GetOrCreateEntryLocked(name);
            entry->Present = true;
            listed.push_back(std::move(entry));
        }
    }

    // Every port's probe starts now, each on its own thread; then each is awaited against its own
    // deadline, so the search takes about as long as the slowest probe.
    std::vector<StartedProbe> started;
    for (std::size_t i = 0; i < names.size(); ++i) {
        try {
            if (auto probe = StartProbe(listed[i], names[i], force, searchToken))
                started.push_back(StartedProbe{listed[i], names[i], std::move(probe)});
        } catch (const std::exception& e) {
            RecordFailure(*listed[i], names[i], e);  // the worker could not be started
        }
    }
    for (const StartedProbe& probe : started) {
        try {
            FinishProbe(probe, searchToken);
        } catch (const CancelledError&) {
            // The search's own cancellation: reported once every probe has been dealt with.
        }
    }
    ThrowIfCancellationRequested(searchToken);

    {
        std::lock_guard lock(mutex_);
        // Skipped when the search was cancelled, so a partial search cannot serve as the basis for
        // the shortcut above.
        lastSearch_ = names;
    }
    return !Devices().empty();
}

std::shared_ptr<VX640DeviceManager::ProbeTask> VX640DeviceManager::StartProbe(const std::shared_ptr<Entry>& entry,
                                                                              const std::string& portName, bool force,
                                                                              std::stop_token searchToken) {
    std::shared_ptr<ProbeTask> previous;
    std::shared_ptr<ProbeTask> probe;
    {
        std::lock_guard lock(mutex_);
        // A probe that timed out may still be running; until it has stopped, the port gets no
        // second one. Returning null is no failure: the entry keeps its earlier outcome.
        if (entry->Probe && !entry->Probe->Task->IsCompleted()) return nullptr;
        if (entry->Connecting || entry->Controller->IsBusy()) return nullptr;
        if (!force && entry->Controller->IsIdentified() && entry->Identified) return nullptr;
        // Must not wait, because mutex_ is held here: a connect that owns the gate needs mutex_ to
        // finish, and both would block forever.
        if (!entry->PortGate->TryAcquire()) return nullptr;

        probe = std::make_shared<ProbeTask>();
        probe->Source.Link(searchToken);
        probe->Source.Link(shutdown_.get_token());
        // The deadline counts from here and not from the moment the search begins to wait. With a
        // time-out of 3 s, two hanging probes started together both expire after about 3 s, not
        // after 3 and 6.
        probe->Started = Clock::now();
        try {
            ProbeTask* self = probe.get();  // outlives the thread: its task member joins first
            probe->Task = BackgroundTask::Start([self, gate = entry->PortGate, controller = entry->Controller,
                                                 step = probeStep_, portName, token = probe->Source.Token()] {
                GateHold release(*gate);  // however the probe ends
                ThrowIfCancellationRequested(token);
                self->Result.store(step(*controller, portName, token));
            });
        } catch (...) {
            // The thread never ran, so its GateHold does not exist and the gate has to be released
            // here.
            entry->PortGate->Release();
            throw;
        }
        previous = std::exchange(entry->Probe, probe);
    }
    // Joined after mutex_ has been released, so other callers are not held up by it.
    if (previous) previous->Task->Join();  // it has finished; only its thread is left to join
    return probe;
}

void VX640DeviceManager::FinishProbe(const StartedProbe& started, std::stop_token searchToken) {
    ProbeTask& probe = *started.Probe;
    Entry& entry = *started.PortEntry;
    const std::string& portName = started.PortName;
    try {
        const bool ended = probe.Task->WaitUntil(probe.Started + probeTimeout_, searchToken);
        if (!ended) {
            // The search moves on without waiting for the probe to stop, and a result that arrives
            // later is not read. If the wait ended because the search itself was stopped, the next
            // line throws and no time-out is recorded.
            probe.Source.Cancel();  // the probe keeps the port's gate until it has stopped
            ThrowIfCancellationRequested(searchToken);
            std::lock_guard lock(mutex_);
            SetFailureLocked(entry, 3, PortMessage(portName, " 探测超时。"));
            return;
        }
        if (std::exception_ptr error = probe.Task->Error()) std::rethrow_exception(error);
        ThrowIfCancellationRequested(searchToken);
        if (probe.Result.load()) {
            std::string serialNumber = entry.Controller->SerialNumber();
            // A probe that succeeds without a usable serial number does not count as identified;
            // the exception goes to the handlers below and becomes a recorded failure.
            if (serial::IsBlank(serialNumber)) throw InvalidDataError(kNoSerialMessage);
            std::lock_guard lock(mutex_);
            entry.Identified = true;
            entry.SerialNumber = std::move(serialNumber);
            entry.FailureKind = 0;
            entry.FailureMessage.reset();
        } else {
            std::lock_guard lock(mutex_);
            SetFailureLocked(entry, 1, PortMessage(portName, " 不是支持的 VX640 光谱仪。"));
        }
    } catch (const CancelledError& e) {
        // With no stop requested on the search, the cancellation came from the probe itself and is
        // recorded with kind 3. Otherwise it goes up to SearchDevice, which still deals with the
        // remaining probes.
        if (searchToken.stop_requested()) throw;
        RecordFailure(entry, portName, e);
    } catch (const std::exception& e) {
        RecordFailure(entry, portName, e);
    } catch (...) {
        RecordFailure(entry, portName, std::runtime_error("Unknown error."));
    }
}

// ---- Connect ---------------------------------------------------------------------------------

std::shared_ptr<VX640Controller> VX640DeviceManager::GetControllerAsync(std::string_view portOrDeviceKey,
                                                                        std::stop_token token) {
    // The key is parsed before the operation is counted or an entry created, so a malformed key
    // leaves no trace.
    const std::string portName = ParsePort(portOrDeviceKey);
    const std::optional<std::string> expectedSerialNumber = ParseExpectedSerialNumber(portOrDeviceKey);
    const std::shared_ptr<LinkedStopSource> linked = BeginOperation(std::move(token));
    const ScopeExit end([this] { EndOperation(); });
    const std::stop_token connectToken = linked->Token();

    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        entry = GetOrCreateEntryLocked(portName);
    }
    entry->PortGate->Acquire(connectToken);  // a running probe of this port finishes first
    GateHold gateHold(*entry->PortGate);
    // Declared after gateHold and so run before it: Connecting is cleared while the gate is still
    // held. In the other order it could clear the flag of the next connect.
    const ScopeExit connectingClear([this, &connecting = *entry] {
        std::lock_guard lock(mutex_);
        connecting.Connecting = false;
    });

    VX640Controller& controller = *entry->Controller;
    try {
        {
            std::lock_guard lock(mutex_);
            entry->Connecting = true;
        }
        // An already identified controller is not initialised again, so a second connect only
        // checks the serial number and returns the same object.
        if (!controller.IsIdentified() && !initializationStep_(controller, portName, connectToken))
            throw InvalidOperationError("设备 " + portName + " 初始化失败。");
        ThrowIfCancellationRequested(connectToken);
        std::string serialNumber = controller.SerialNumber();
        if (serial::IsBlank(serialNumber)) {
            // Makes the next attempt run the initialisation again, and lets the handler below
            // record this failure, since it skips identified controllers.
            controller.ClearIdentification();
            throw InvalidDataError(kNoSerialMessage);
        }
        {
            std::lock_guard lock(mutex_);
            entry->Identified = true;
            // A connect needs no earlier search, so the port may not have been marked as present
            // yet.
            entry->Present = true;
            entry->SerialNumber = std::move(serialNumber);
            entry->FailureKind = 0;
            entry->FailureMessage.reset();
        }
        std::string current;
        {
            std::lock_guard lock(mutex_);
            current = entry->SerialNumber;
        }
        // The entry already holds the new serial number at this point. The controller is still
        // identified, so the handler records no failure and the device stays listed under the
        // number it reported.
        if (expectedSerialNumber && *expectedSerialNumber != current)
            throw InvalidOperationError(PortMessage(portName, kSerialNumberChangedMessage));
        return entry->Controller;
    } catch (const std::exception& e) {
        // A cancellation asked for by the caller or by shutdown says nothing about the device and
        // is not recorded as its failure.
        if (dynamic_cast<const CancelledError*>(&e) && linked->IsCancellationRequested()) throw;
        if (!controller.IsIdentified()) RecordFailure(*entry, portName, e);
        if (typeid(e) == typeid(AccessDeniedError))
            std::throw_with_nested(AccessDeniedError(PortMessage(portName, "：" + Describe(e))));
        throw;
    }
}

// ---- Shutdown --------------------------------------------------------------------------------

std::shared_ptr<BackgroundTask> VX640DeviceManager::ShutdownAsync() {
    std::lock_guard lock(mutex_);
    if (!shutdownTask_) {
        // Set in the same lock hold that starts the task, so no operation can begin after the
        // shutdown has been requested. Later calls get the same task.
        closed_ = true;
        shutdownTask_ = BackgroundTask::Start([this] { RunShutdown(); });
    }
    return shutdownTask_;
}

// Must not be called from a probe or initialisation step: the shutdown waits for that step to end,
// and the step would be waiting for the shutdown.
void VX640DeviceManager::Dispose() {
    const std::shared_ptr<BackgroundTask> task = ShutdownAsync();
    task->Join();
    if (std::exception_ptr error = task->Error()) std::rethrow_exception(error);
}

void VX640DeviceManager::RunShutdown() {
    shutdown_.request_stop();  // every running probe, search and connect

    std::exception_ptr firstFailure;
    auto closeAll = [&](const std::vector<std::shared_ptr<Entry>>& entries) {
        for (const auto& entry : entries) {
            // One controller's failure does not keep the others from being closed; the first error
            // is kept and raised at the very end.
            try {
                entry->Controller->CloseManagedAsync();
            } catch (...) {
                if (!firstFailure) firstFailure = std::current_exception();
            }
        }
    };
    // Copies the pointers so that controllers are closed and probes joined without mutex_, which
    // running operations need in order to finish.
    auto snapshot = [&] {
        std::vector<std::shared_ptr<Entry>> entries;
        std::lock_guard lock(mutex_);
        for (const auto& [name, entry] : entries_) entries.push_back(entry);
        return entries;
    };

    const std::vector<std::shared_ptr<Entry>> early = snapshot();
    closeAll(early);
    {
        std::unique_lock lock(mutex_);
        operationsEnded_.wait(lock, [this] { return runningOperations_ == 0; });
    }
    // An operation that began before closed_ was set may have added an entry after the first
    // snapshot. If that held COM3 and a connect then created COM4, only COM4 is left here, so no
    // controller is closed twice.
    std::vector<std::shared_ptr<Entry>> late = snapshot();
    std::erase_if(late, [&](const std::shared_ptr<Entry>& e) { return std::ranges::find(early, e) != early.end(); });
    closeAll(late);

    // A timed-out probe outlives the search that started it and is not counted as an operation, so
    // its thread is joined separately. No operation is left by now that could start another.
    for (const auto& entry : snapshot()) {
        std::shared_ptr<ProbeTask> probe;
        {
            std::lock_guard lock(mutex_);
            probe = entry->Probe;
        }
        if (probe) probe->Task->Join();  // however it ends
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace corvane::management
