/*
 * Turns the JSON configuration into a Config and collects mistakes as text lines instead of
 * stopping at the first. LoadConfig reads and parses the file, then ParseConfig walks the document
 * with a Reader for each section; the Readers share one problems list and report unknown keys when
 * they go out of scope. A refused value leaves the default in place, so the remaining checks can
 * go on. The general acquisition has to be read before the instruments that inherit from it.
 * CheckTransport and ReadBrokerPassword work on the finished Config, which holds the password's
 * file name but not the password.
 */
#include "serve_config.hpp"

#include <corvane/corvane.h>
#include <fmt/core.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace corvane::tool::serve {

namespace {

using json = nlohmann::json;

// Reads the keys of one object of the document, recording every mistake under its path.
class Reader {
public:
    // Keeps references to the object and the list, so both must outlive the Reader. After a
    // non-object is reported here, Find yields nothing and outputs keep their values.
    Reader(const json& object, std::string path, std::vector<std::string>& problems)
        : object_(object), path_(std::move(path)), problems_(problems) {
        if (!object_.is_object()) Problem(path_, "must be an object");
    }
    // Reports the keys that no Get asked for (typing mistakes would otherwise pass silently).
    ~Reader() {
        // The constructor has already reported this case, and items() on a list would name its
        // indexes as unknown keys.
        if (!object_.is_object()) return;
        for (const auto& [key, value] : object_.items())
            if (!known_.count(key)) Problem(Path(key), "is not a known key");
    }

    // Marks the key as known even when it is absent, so a supported key has to be asked for on
    // each path through the code or the destructor reports it. An explicit null counts as absent:
    // "tls": null leaves TLS off.
    const json* Find(const std::string& key) {
        known_.insert(key);
        if (!object_.is_object()) return nullptr;
        const auto it = object_.find(key);
        return it == object_.end() || it->is_null() ? nullptr : &*it;
    }
    void String(const std::string& key, std::string& out, bool allowEmpty = false) {
        if (const json* v = Find(key)) {
            if (!v->is_string()) return Problem(Path(key), "must be a text");
            if (!allowEmpty && v->get<std::string>().empty()) return Problem(Path(key), "must not be empty");
            out = v->get<std::string>();
        }
    }
    void Bool(const std::string& key, bool& out) {
        if (const json* v = Find(key)) {
            if (!v->is_boolean()) return Problem(Path(key), "must be true or false");
            out = v->get<bool>();
        }
    }
    // Checks the range in 64 bits before the cast, so min and max must fit T. A port of 70000 is
    // reported and the old value kept; 8.0 is refused because the parser stores it as floating
    // point.
    template <typename T>
    void Integer(const std::string& key, T& out, int64_t min, int64_t max) {
        if (const json* v = Find(key)) {
            if (!v->is_number_integer()) return Problem(Path(key), "must be a whole number");
            const int64_t value = v->get<int64_t>();
            if (value < min || value > max) return Problem(Path(key), fmt::format("must be from {} to {}", min, max));
            out = static_cast<T>(value);
        }
    }
    // For settings where "not given" differs from any value. The plain overload returns no success
    // flag, so a longer problems list is the sign that out must stay as it was.
    template <typename T>
    void Integer(const std::string& key, std::optional<T>& out, int64_t min, int64_t max) {
        T value{};
        if (Find(key) == nullptr) return;
        const size_t before = problems_.size();
        Integer(key, value, min, max);
        if (problems_.size() == before) out = value;
    }
    void Number(const std::string& key, double& out, double min, double max) {
        if (const json* v = Find(key)) {
            if (!v->is_number()) return Problem(Path(key), "must be a number");
            const double value = v->get<double>();
            // Negated range test, so that a NaN, for which both comparisons are false, is refused
            // too.
            if (!(value >= min && value <= max))
                return Problem(Path(key), fmt::format("must be from {} to {}", min, max));
            out = value;
        }
    }
    std::string Path(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
    void Problem(const std::string& where, const std::string& what) { problems_.push_back(where + " " + what); }

private:
    const json& object_;
    std::string path_;
    std::vector<std::string>& problems_;
    std::set<std::string> known_;
};

// Overwrites just the fields given, so what `a` holds on entry is the fallback: built-in defaults
// for the general section, a copy of that section for an instrument.
void ReadAcquisition(const json& object, const std::string& path, AcquisitionConfig& a,
                     std::vector<std::string>& problems) {
    Reader r(object, path, problems);
    // Stays empty when the key is absent or String has refused it, so the chain below does not
    // report it a second time.
    std::string mode;
    r.String("mode", mode);
    if (mode == "continuous")
        a.mode = AcquisitionMode::Continuous;
    else if (mode == "interval")
        a.mode = AcquisitionMode::Interval;
    else if (mode == "command")
        a.mode = AcquisitionMode::Command;
    else if (!mode.empty())
        r.Problem(r.Path("mode"), "must be continuous, interval or command");
    r.Number("interval_s", a.intervalSeconds, 0.01, 86400);
    r.Number("max_rate_hz", a.maxRateHz, 0, 10000);
    r.Integer("integration_time_us", a.integrationTimeUs, 1, INT64_MAX);
    r.Integer("average_times", a.averageTimes, 1, 128);
    r.Integer("smoothing_coefficient", a.smoothingCoefficient, 0, 10);
}

void CheckReadable(const std::string& path, const std::string& what, std::vector<std::string>& problems) {
    if (path.empty()) return;
    if (::access(path.c_str(), R_OK) != 0) problems.push_back(fmt::format("{} {} cannot be read", what, path));
}

}  // namespace

// An entry without acquisition settings falls through to the default as well. The reference points
// into this Config and must not outlive it or a change to instruments.
const AcquisitionConfig& Config::AcquisitionFor(const std::string& serial) const {
    for (const auto& i : instruments)
        if (i.serial == serial && i.acquisition) return *i.acquisition;
    return acquisition;
}

bool Config::Serves(const std::string& serial) const {
    if (instruments.empty()) return true;
    return std::any_of(instruments.begin(), instruments.end(), [&](const auto& i) { return i.serial == serial; });
}

// An explicit port wins over the TLS choice: 1884 with TLS stays 1884, while 0 with TLS gives
// 8883.
int Config::BrokerPort() const { return broker.port != 0 ? broker.port : broker.tls ? 8883 : 1883; }

std::string Config::BaseTopic() const { return topicPrefix + "/" + TopicLevel(hostName); }

// Replaces byte by byte, so different texts can end up the same: a/b and a+b both become a_b. An
// empty text becomes _ so that the level does not vanish.
std::string TopicLevel(const std::string& text) {
    std::string level = text;
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative without the cast, fall
    // below 0x20 and be replaced.
    for (char& c : level)
        if (c == '+' || c == '#' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return level.empty() ? "_" : level;
}

// Does no name lookup: a name other than localhost is false even if it resolves to this machine.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

Config ParseConfig(const json& document, std::vector<std::string>& problems) {
    Config c;
    // Reports unknown top-level keys when this function returns, so testing problems for empty
    // inside the function would be too early.
    Reader top(document, "", problems);
    if (const json* b = top.Find("broker")) {
        Reader r(*b, "broker", problems);
        r.String("host", c.broker.host);
        r.Integer("port", c.broker.port, 1, 65535);
        r.String("client_id", c.broker.clientId);
        r.Integer("keepalive_s", c.broker.keepaliveSeconds, 5, 65535);
        r.Integer("qos", c.broker.qos, 0, 1);
        r.String("username", c.broker.username);
        r.String("password_file", c.broker.passwordFile);
        r.Number("reconnect_min_s", c.broker.reconnectMinSeconds, 0.1, 3600);
        r.Number("reconnect_max_s", c.broker.reconnectMaxSeconds, 0.1, 3600);
        // Defaults take part in the comparison: reconnect_min_s of 120 on its own is reported,
        // because the maximum stays at 60.
        if (c.broker.reconnectMaxSeconds < c.broker.reconnectMinSeconds)
            r.Problem("broker.reconnect_max_s", "must not be below broker.reconnect_min_s");
        if (const json* t = r.Find("tls")) {
            Reader tls(*t, "broker.tls", problems);
            c.broker.tls = true;
            tls.String("ca_file", c.broker.caFile);
            tls.String("ca_path", c.broker.caPath);
            tls.String("cert_file", c.broker.certFile);
            tls.String("key_file", c.broker.keyFile);
            if (c.broker.caFile.empty() && c.broker.caPath.empty())
                tls.Problem("broker.tls", "needs ca_file or ca_path (the broker's certificate is always checked)");
            if (c.broker.certFile.empty() != c.broker.keyFile.empty())
                tls.Problem("broker.tls", "needs both cert_file and key_file for a client certificate");
        }
        if (!c.broker.username.empty() && c.broker.passwordFile.empty())
            r.Problem("broker.username", "needs broker.password_file");
        if (c.broker.username.empty() && !c.broker.passwordFile.empty())
            r.Problem("broker.password_file", "needs broker.username");
    }
    top.String("topic_prefix", c.topicPrefix);
    // front() and back() need a non-empty text, which holds because the default is not empty and
    // String refuses an empty value.
    if (c.topicPrefix.find_first_of("+#") != std::string::npos || c.topicPrefix.front() == '/' ||
        c.topicPrefix.back() == '/')
        top.Problem("topic_prefix", "must not contain + or # nor start or end with /");
    top.String("host_name", c.hostName);
    if (const json* p = top.Find("ports")) {
        if (!p->is_array())
            top.Problem("ports", "must be a list of port paths or patterns");
        else
            for (const auto& e : *p) {
                if (!e.is_string() || e.get<std::string>().empty())
                    top.Problem("ports", "entries must be texts");
                else
                    c.ports.push_back(e.get<std::string>());
            }
    }
    top.Number("rescan_s", c.rescanSeconds, 0.1, 3600);
    std::string format;
    top.String("sample_format", format);
    if (format == "float32")
        c.sampleFormat = SampleFormat::Float32;
    else if (!format.empty() && format != "int32")
        top.Problem("sample_format", "must be int32 or float32");
    top.Bool("json_spectra", c.jsonSpectra);
    if (const json* a = top.Find("acquisition")) ReadAcquisition(*a, "acquisition", c.acquisition, problems);
    if (const json* list = top.Find("instruments")) {
        if (!list->is_array())
            top.Problem("instruments", "must be a list");
        else
            for (size_t i = 0; i < list->size(); ++i) {
                const std::string path = fmt::format("instruments[{}]", i);
                Reader r((*list)[i], path, problems);
                InstrumentConfig instrument;
                r.String("serial_number", instrument.serial);
                if (instrument.serial.empty()) r.Problem(path, "needs serial_number");
                std::string kind;
                r.String("kind", kind);
                if (kind == "VX640")
                    instrument.protocol = VX640NET_PROTOCOL_VX640;
                else if (kind == "QB730")
                    instrument.protocol = VX640NET_PROTOCOL_QB730;
                else if (kind.empty())
                    instrument.protocol = VX640NET_PROTOCOL_ANY;
                else
                    r.Problem(r.Path("kind"), "must be VX640 or QB730");
                if (const json* a = r.Find("acquisition")) {
                    // Starts from the general settings, which therefore have to be read earlier.
                    // With a general average_times of 10 and an entry giving just mode interval,
                    // the instrument gets interval and still 10.
                    AcquisitionConfig own = c.acquisition;
                    ReadAcquisition(*a, r.Path("acquisition"), own, problems);
                    instrument.acquisition = own;
                }
                // Runs before push_back, so an entry is not compared with itself and the later of
                // two gets the report. AcquisitionFor would otherwise silently use the first match
                // that has settings.
                for (const auto& other : c.instruments)
                    if (other.serial == instrument.serial && !instrument.serial.empty())
                        r.Problem(path, "names serial number " + instrument.serial + " a second time");
                c.instruments.push_back(std::move(instrument));
            }
    }
    if (const json* h = top.Find("home_assistant")) {
        Reader r(*h, "home_assistant", problems);
        r.Bool("enabled", c.homeAssistant.enabled);
        r.String("discovery_prefix", c.homeAssistant.discoveryPrefix);
    }
    top.Bool("allow_plain", c.allowPlain);

    if (c.hostName.empty()) {
        // Zero-filled and passed one byte short, so the text ends in NUL even if gethostname cuts
        // a long name.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0) c.hostName = name;
        if (c.hostName.empty()) c.hostName = "localhost";
    }
    // Needs the host name settled above. A broker drops the older of two connections with the same
    // client ID, so services sharing a host name need explicit IDs.
    if (c.broker.clientId.empty()) c.broker.clientId = "corvane-serve-" + TopicLevel(c.hostName);

    CheckReadable(c.broker.caFile, "broker.tls.ca_file", problems);
    CheckReadable(c.broker.certFile, "broker.tls.cert_file", problems);
    CheckReadable(c.broker.keyFile, "broker.tls.key_file", problems);
    // Tests the read bit for others: mode 0644 is refused, 0640 passes. st is looked at only after
    // stat has succeeded.
    if (!c.broker.passwordFile.empty()) {
        struct stat st {};
        if (::stat(c.broker.passwordFile.c_str(), &st) != 0 || ::access(c.broker.passwordFile.c_str(), R_OK) != 0)
            problems.push_back("broker.password_file " + c.broker.passwordFile + " cannot be read");
        else if (st.st_mode & S_IROTH)
            problems.push_back("broker.password_file " + c.broker.passwordFile +
                               " is readable by every user (chmod o-r it)");
    }
    return c;
}

Config LoadConfig(const std::string& path, std::vector<std::string>& problems) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problems.push_back("cannot read the configuration file " + path);
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        problems.push_back(fmt::format("{} is not valid JSON: {}", path, e.what()));
        return {};
    }
    return ParseConfig(document, problems);
}

void CheckTransport(const Config& c, std::vector<std::string>& problems) {
    if (!c.broker.tls && !c.allowPlain && !IsLoopbackHost(c.broker.host))
        problems.push_back(
            fmt::format("broker {} is not a loopback address: configure broker.tls, or give "
                        "--allow-plain to send everything in clear text",
                        c.broker.host));
}

// An empty result is explained by why: left untouched when no file is configured, set when the
// file yields no password.
std::string ReadBrokerPassword(const Config& c, std::string& why) {
    if (c.broker.passwordFile.empty()) return {};
    std::ifstream in(c.broker.passwordFile, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        why = "cannot read broker.password_file " + c.broker.passwordFile;
        return {};
    }
    // getline strips just the line feed, so a file with Windows line ends would otherwise add a
    // carriage return to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) why = "broker.password_file " + c.broker.passwordFile + " holds an empty first line";
    return line;
}

}  // namespace corvane::tool::serve
