// The configuration of `corvane serve`: a JSON file, checked in full before anything starts
// (`corvane serve --check-config`). Every key is optional except where the checks say otherwise.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tool::serve {

enum class AcquisitionMode { Continuous, Interval, Command };

struct AcquisitionConfig {
    AcquisitionMode mode = AcquisitionMode::Continuous;
    double intervalSeconds = 1.0;  // Interval: one spectrum every N seconds
    double maxRateHz = 0;          // publish at most this many spectra per second (0: no limit)
    // Settings applied when the instrument comes online (those not given stay as the device has them).
    std::optional<int64_t> integrationTimeUs;
    std::optional<int32_t> averageTimes;
    std::optional<int32_t> smoothingCoefficient;
};

// An instrument named in the configuration, by serial number.
struct InstrumentConfig {
    std::string serial;
    int32_t protocol = 0;                          // VX640NET_PROTOCOL_*; ANY when the kind is not given
    std::optional<AcquisitionConfig> acquisition;  // overrides the default
};

enum class SampleFormat { Int32, Float32 };

struct BrokerConfig {
    std::string host = "127.0.0.1";
    int port = 0;          // 0: 8883 with TLS, 1883 without
    std::string clientId;  // empty: corvane-serve-<host name>
    int keepaliveSeconds = 30;
    int qos = 1;
    std::string username;
    std::string passwordFile;  // first line is the password; the file must not be readable by all
    bool tls = false;
    std::string caFile, caPath, certFile, keyFile;
    double reconnectMinSeconds = 1;
    double reconnectMaxSeconds = 60;
};

struct HomeAssistantConfig {
    bool enabled = false;
    std::string discoveryPrefix = "homeassistant";
};

struct Config {
    BrokerConfig broker;
    std::string topicPrefix = "corvane";
    std::string hostName;  // empty: the machine's host name
    // Ports to watch: paths or glob patterns; empty: the platform's list of serial ports.
    std::vector<std::string> ports;
    double rescanSeconds = 5;
    SampleFormat sampleFormat = SampleFormat::Int32;
    bool jsonSpectra = false;  // also publish each spectrum as JSON (metadata and samples)
    AcquisitionConfig acquisition;
    // Empty: every instrument found is served; otherwise only these.
    std::vector<InstrumentConfig> instruments;
    HomeAssistantConfig homeAssistant;
    bool allowPlain = false;  // also settable with --allow-plain

    // The acquisition of `serial` (its own entry, else the default).
    const AcquisitionConfig& AcquisitionFor(const std::string& serial) const;
    // True when `serial` is to be served.
    bool Serves(const std::string& serial) const;
    int BrokerPort() const;
    // prefix/host, the root of this service's topics.
    std::string BaseTopic() const;
};

// Parses and checks a configuration document. Every problem found is added to `problems` (the
// result is only to be used when it stays empty). Files named by the configuration are checked
// too (readable; the password file not readable by all).
Config ParseConfig(const nlohmann::json& document, std::vector<std::string>& problems);
// Reads FILE and parses it; a missing file or broken JSON is a problem as well.
Config LoadConfig(const std::string& path, std::vector<std::string>& problems);
// Checks that apply after the command line: plain TCP only to a loopback broker unless allowed.
void CheckTransport(const Config& config, std::vector<std::string>& problems);
// True when `host` is a loopback address literal or localhost.
bool IsLoopbackHost(const std::string& host);
// The password from the configured file (first line); empty when none is configured.
std::string ReadBrokerPassword(const Config& config, std::string& why);
// A topic level made of the text: characters that MQTT treats specially (+ # / and NUL) and
// control characters become '_'.
std::string TopicLevel(const std::string& text);

}  // namespace corvane::tool::serve
