// The reconnect rule shared by long-running commands (serve, view): an instrument is its serial
// number, not its port. After an unplug the instrument is looked for by serial number on whatever
// port it comes back on; a different instrument answering on the old port is a new instrument,
// never the old one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tool {

// One device connected through a manager of its own (a manager holds at most one board), closed
// with the object. Errors never throw: they come back as text.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    explicit operator bool() const { return device_ != 0; }
    int64_t device() const { return device_; }
    int32_t protocol() const { return protocol_; }
    const std::string& port() const { return port_; }
    const std::string& serial() const { return serial_; }
    const std::string& firmware() const { return firmware_; }
    // Closes the device and its manager now (also done by the destructor).
    void Close();

    // Connects the device of `protocol` on `port`. With `serial` not empty, a device with another
    // serial number is refused (and closed). On failure the result is empty, `why` holds the
    // library's message and `result`, when given, its result code (VX640NET_*).
    static Connection Open(int32_t protocol, const std::string& port, const std::string& serial, int64_t cancel,
                           std::string& why, int32_t* result = nullptr);

private:
    int64_t manager_ = 0;
    int64_t device_ = 0;
    int32_t protocol_ = 0;
    std::string port_, serial_, firmware_;
};

// Who answers on `port`: a spectrometer is tried first, then a board, unless `protocol` names one
// kind (VX640NET_PROTOCOL_ANY tries both). Empty when nothing answers; `why` says why and
// `busy`, when given, is set when the port was held by someone else (worth trying again soon).
Connection Identify(const std::string& port, int32_t protocol, int64_t cancel, std::string& why, bool* busy = nullptr);

// Looks for the instrument with `serial` of `protocol`: on `lastPort` first, then on each of
// `candidates` (ports held by other instruments should be left out). A port that answers with
// another serial number is not this instrument and is left alone.
Connection FindBySerial(int32_t protocol, const std::string& serial, const std::string& lastPort,
                        const std::vector<std::string>& candidates, int64_t cancel);

// The instruments a long-running command knows, by serial number. Decides what a device found on
// a port is to it.
class InstrumentRoster {
public:
    enum class Verdict {
        New,        // no instrument has this serial number (even when the port was another's)
        Returning,  // a known instrument that is offline: it is back, wherever it is now
        Duplicate,  // the instrument with this serial number is online on another port
    };
    // What a device with `serial` found on `port` is.
    Verdict Classify(const std::string& serial, const std::string& port) const;
    // Records that `serial` is online on `port` (adding it when it is new).
    void MarkOnline(const std::string& serial, const std::string& port);
    // Records that `serial` went offline; its last port is kept.
    void MarkOffline(const std::string& serial);
    bool Online(const std::string& serial) const;
    // The last port of `serial` (empty when unknown).
    std::string LastPort(const std::string& serial) const;
    // Ports held by online instruments (a scan leaves them alone).
    std::vector<std::string> HeldPorts() const;

private:
    struct Entry {
        std::string serial, port;
        bool online = false;
    };
    const Entry* Find(const std::string& serial) const;
    std::vector<Entry> entries_;
};

}  // namespace corvane::tool
