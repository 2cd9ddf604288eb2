/*
 * Opens and closes devices and keeps account of which serial number was last seen on which port.
 * Connection pairs a device handle with the manager it was opened through; Identify and
 * FindBySerial try kinds or ports in turn by calling Connection::Open, and a failed try cleans up
 * after itself because the half-open object is destroyed on return. InstrumentRoster does no
 * device work: callers classify what they found, then record it as online or offline. Nothing here
 * locks, so a roster shared between threads needs a lock around its calls.
 */
#include "reconnect.hpp"

#include "common.hpp"

#include <corvane/corvane.h>

#include <algorithm>
#include <utility>

namespace corvane::tool {

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept { *this = std::move(other); }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Close();
        // The source is left with zero handles, so its destructor closes nothing and each handle
        // keeps one owner.
        manager_ = std::exchange(other.manager_, 0);
        device_ = std::exchange(other.device_, 0);
        protocol_ = other.protocol_;
        port_ = std::move(other.port_);
        serial_ = std::move(other.serial_);
        firmware_ = std::move(other.firmware_);
    }
    return *this;
}

void Connection::Close() {
    // The device goes before the manager it was opened through. Each handle is zeroed as it is
    // passed on, so a second Close() does nothing.
    if (device_ != 0) VX640Net_DeviceClose(std::exchange(device_, 0));
    if (manager_ != 0) VX640Net_ManagerDestroy(std::exchange(manager_, 0));
}

// `result` covers creating the manager and connecting only: after a failed info query or a serial
// number mismatch it still holds VX640NET_OK, so callers must test the returned object.
Connection Connection::Open(int32_t protocol, const std::string& port, const std::string& serial, int64_t cancel,
                            std::string& why, int32_t* result) {
    Connection c;
    if (const int32_t rc = VX640Net_ManagerCreate(&c.manager_); rc != VX640NET_OK) {
        why = LastError();
        if (result) *result = rc;
        return {};
    }
    const int32_t rc = VX640Net_ManagerConnect(c.manager_, protocol, port.c_str(),
                                               serial.empty() ? nullptr : serial.c_str(), cancel, &c.device_);
    if (result) *result = rc;
    if (rc != VX640NET_OK) {
        why = LastError();
        // Leaves only the manager for the destructor to close, whatever the failed call wrote to
        // the handle.
        c.device_ = 0;
        return {};
    }
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    if (VX640Net_DeviceGetInfo(c.device_, &info) != VX640NET_OK) {
        why = LastError();
        return {};
    }
    c.protocol_ = protocol;
    c.port_ = port;
    c.serial_ = info.serial_number;
    c.firmware_ = info.firmware_version;
    // The library checks the serial number of a spectrometer; a board's is compared here.
    if (!serial.empty() && c.serial_ != serial) {
        why = "Device serial number changed.";
        return {};
    }
    return c;
}

// When both kinds fail, `why` keeps the board's message, as the second try overwrites the first. A
// busy port ends the search at once.
Connection Identify(const std::string& port, int32_t protocol, int64_t cancel, std::string& why, bool* busy) {
    if (busy) *busy = false;
    for (const int32_t kind : {VX640NET_PROTOCOL_VX640, VX640NET_PROTOCOL_QB730}) {
        if (protocol != VX640NET_PROTOCOL_ANY && protocol != kind) continue;
        int32_t rc = VX640NET_OK;
        if (Connection c = Connection::Open(kind, port, {}, cancel, why, &rc)) return c;
        if (rc == VX640NET_BUSY) {
            if (busy) *busy = true;
            return {};
        }
    }
    return {};
}

Connection FindBySerial(int32_t protocol, const std::string& serial, const std::string& lastPort,
                        const std::vector<std::string>& candidates, int64_t cancel) {
    // For example, last port B and candidates A, B, C give the order B, A, C.
    std::vector<std::string> order;
    if (!lastPort.empty()) order.push_back(lastPort);
    for (const auto& port : candidates)
        if (std::find(order.begin(), order.end(), port) == order.end()) order.push_back(port);
    for (const auto& port : order) {
        std::string why;
        if (Connection c = Connection::Open(protocol, port, serial, cancel, why)) return c;
    }
    return {};
}

const InstrumentRoster::Entry* InstrumentRoster::Find(const std::string& serial) const {
    for (const auto& e : entries_)
        if (e.serial == serial) return &e;
    return nullptr;
}

InstrumentRoster::Verdict InstrumentRoster::Classify(const std::string& serial, const std::string& port) const {
    const Entry* e = Find(serial);
    if (e == nullptr) return Verdict::New;
    if (!e->online) return Verdict::Returning;
    // An entry still online on this very port counts as Returning; ports are compared as text.
    return e->port == port ? Verdict::Returning : Verdict::Duplicate;
}

void InstrumentRoster::MarkOnline(const std::string& serial, const std::string& port) {
    for (auto& e : entries_)
        if (e.serial == serial) {
            e.port = port;
            e.online = true;
            return;
        }
    entries_.push_back({serial, port, true});
}

void InstrumentRoster::MarkOffline(const std::string& serial) {
    for (auto& e : entries_)
        if (e.serial == serial) e.online = false;
}

bool InstrumentRoster::Online(const std::string& serial) const {
    const Entry* e = Find(serial);
    return e != nullptr && e->online;
}

std::string InstrumentRoster::LastPort(const std::string& serial) const {
    const Entry* e = Find(serial);
    return e != nullptr ? e->port : std::string();
}

std::vector<std::string> InstrumentRoster::HeldPorts() const {
    std::vector<std::string> ports;
    for (const auto& e : entries_)
        if (e.online) ports.push_back(e.port);
    return ports;
}

}  // namespace corvane::tool
