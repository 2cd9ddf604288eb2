/*
 * Runs an MQTT connection on one thread and lets other threads publish through it. Start launches
 * Run, which connects, drives mosquitto_loop and waits with growing delays between failed
 * attempts; OnConnect and OnMessageArrived are called from inside that loop and pass events to the
 * handlers. The callbacks tell Run and Publish about the connection through atomics:
 * connackResult_ for the broker's answer, connected_ for whether publishing is possible,
 * outstanding_ for messages still on their way. Will, subscriptions and handlers have to be set
 * before Start, and Stop ends the thread after an optional goodbye.
 */
#include "serve_mqtt.hpp"

#include <fmt/core.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace corvane::tool::serve {

namespace {

std::mutex& LogMutex() {
    static std::mutex mutex;
    return mutex;
}

// Largest command accepted; anything longer is dropped unparsed.
constexpr int kMaxCommandBytes = 16 * 1024;
// How long the broker has to answer a connect.
constexpr auto kConnackTimeout = std::chrono::seconds(15);

std::string ReadString(const mosquitto_property* properties, int identifier) {
    char* value = nullptr;
    if (mosquitto_property_read_string(properties, identifier, &value, false) == nullptr || value == nullptr) return {};
    std::string text(value);
    std::free(value);
    return text;
}

// Built from the reported length and not up to a terminator, since correlation data may contain
// NUL bytes. The library allocates the copy, so it is released here.
std::string ReadBinary(const mosquitto_property* properties, int identifier) {
    void* value = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, identifier, &value, &length, false) == nullptr || value == nullptr)
        return {};
    std::string bytes(static_cast<const char*>(value), length);
    std::free(value);
    return bytes;
}

}  // namespace

void Log(const std::string& line) {
    std::lock_guard lock(LogMutex());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Keeps a reference to config, which must outlive the client.
MqttClient::MqttClient(const Config& config, const std::string& password) : config_(config) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    // `true` asks for a clean session, so the broker remembers no subscriptions and OnConnect has
    // to make them again. `this` comes back to the callbacks as self.
    client_ = mosquitto_new(config.broker.clientId.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("cannot create the MQTT client");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Run drives the loop itself instead of using the library's own thread, so the library must be
    // told that several threads call it.
    mosquitto_threaded_set(client_, true);
    mosquitto_connect_v5_callback_set(client_, &MqttClient::OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, &MqttClient::OnDisconnect);
    mosquitto_message_v5_callback_set(client_, &MqttClient::OnMessageArrived);
    mosquitto_publish_v5_callback_set(client_, [](mosquitto*, void* self, int, int, const mosquitto_property*) {
        --static_cast<MqttClient*>(self)->outstanding_;
    });
    mosquitto_log_callback_set(client_, &MqttClient::OnLog);
    if (!config.broker.username.empty())
        mosquitto_username_pw_set(client_, config.broker.username.c_str(), password.c_str());
    if (config.broker.tls) {
        const auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        int rc = mosquitto_tls_set(client_, opt(config.broker.caFile), opt(config.broker.caPath),
                                   opt(config.broker.certFile), opt(config.broker.keyFile), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client_, 1 /* verify the peer */, "tlsv1.2", nullptr);
        // The broker's name is always checked against its certificate.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client_, false);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(fmt::format("TLS set-up failed: {}", mosquitto_strerror(rc)));
    }
}

MqttClient::~MqttClient() {
    Stop();
    mosquitto_destroy(client_);
}

// The will travels in the connect request, so it has to be set before Start to cover the first
// connection.
void MqttClient::SetWill(const std::string& topic, const std::string& payload) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, "application/json");
    mosquitto_property_add_byte(&properties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
    mosquitto_will_set_v5(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true,
                          properties);  // takes the properties
}

// Only records the pattern. OnConnect reads the list on the network thread without a lock, so add
// patterns before Start.
void MqttClient::AddSubscription(const std::string& pattern) { subscriptions_.push_back(pattern); }

void MqttClient::Start() {
    thread_ = std::thread([this] { Run(); });
}

// Does nothing without a running thread, so the destructor may call it again after an explicit
// Stop. The goodbye goes out before stop_ is set, because Run then drains and disconnects. Not to
// be called from a handler: the network thread would join itself.
void MqttClient::Stop(const std::string& goodbyeTopic, const std::string& goodbyePayload) {
    if (!thread_.joinable()) return;
    if (connected_ && !goodbyeTopic.empty()) {
        PublishOptions o;
        o.retain = true;
        o.contentType = "application/json";
        o.utf8 = true;
        Publish(goodbyeTopic, goodbyePayload, o);
    }
    {
        // Setting the flag under the mutex keeps the wake-up from falling between WaitFor's test
        // of stop_ and its sleep, which would delay the stop by the whole back-off.
        std::lock_guard lock(waitMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void MqttClient::WaitFor(double seconds) {
    std::unique_lock lock(waitMutex_);
    wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_.load(); });
}

std::string MqttClient::Failure(int rc) {
    std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
    std::lock_guard lock(logMutex_);
    if (rc == MOSQ_ERR_TLS || lastLibraryError_.find("OpenSSL") != std::string::npos)
        why = "TLS handshake failed (the broker's certificate is not trusted by the CA, or does not name the broker)";
    if (!lastLibraryError_.empty()) why += ": " + lastLibraryError_;
    return why;
}

void MqttClient::Run() {
    const std::string where = fmt::format("broker {}:{}", config_.broker.host, config_.BrokerPort());
    double delay = config_.broker.reconnectMinSeconds;
    // Waits first and doubles afterwards: with the defaults the delays are 1, 2, 4, 8, 16, 32 and
    // then 60 s. Stop cuts the wait short.
    const auto backOff = [&](const std::string& what) {
        Log(fmt::format("{}: {}; retrying in {:.3g} s", where, what, delay));
        WaitFor(delay);
        delay = std::min(delay * 2, config_.broker.reconnectMaxSeconds);
    };
    while (!stop_) {
        {
            std::lock_guard lock(logMutex_);
            lastLibraryError_.clear();
        }
        // -1 means no answer yet, 0 accepted, above 0 the broker's reason for refusing. It has to
        // be reset for each attempt, or the last answer would be taken for the new one.
        connackResult_ = -1;
        outstanding_ = 0;
        int rc = mosquitto_connect_bind_v5(client_, config_.broker.host.c_str(), config_.BrokerPort(),
                                           config_.broker.keepaliveSeconds, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            backOff("cannot connect: " + Failure(rc));
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        while (!stop_) {
            // Waits at most 200 ms for traffic, which bounds how long a stop or an overdue connect
            // answer goes unnoticed on an idle connection.
            rc = mosquitto_loop(client_, 200, 1);
            if (rc != MOSQ_ERR_SUCCESS) break;
            const int connack = connackResult_;
            if (connack > 0) break;
            if (connack < 0 && std::chrono::steady_clock::now() - started > kConnackTimeout) break;
        }
        // Leaves before connected_ is cleared, so that the code after the loop still sees a live
        // connection and can end it properly.
        if (stop_) break;
        connected_ = false;
        const int connack = connackResult_;
        bool timedOut = false;
        // With no error, no answer and no stop, the time limit is the one way left out of the
        // inner loop.
        if (connack < 0 && rc == MOSQ_ERR_SUCCESS) timedOut = true;
        mosquitto_disconnect(client_);
        if (connack == 0) {
            // Back-off starts again from the shortest delay after a connection that was accepted.
            delay = config_.broker.reconnectMinSeconds;
            Log(fmt::format("{}: connection lost ({})", where, Failure(rc)));
            backOff("reconnecting");
        } else if (connack > 0) {
            std::string why = mosquitto_reason_string(connack);
            if (connack == MQTT_RC_BAD_USERNAME_OR_PASSWORD || connack == MQTT_RC_NOT_AUTHORIZED)
                why += " (check broker.username and broker.password_file)";
            backOff("connection refused: " + why);
        } else {
            backOff(timedOut ? std::string("no answer to the connect request") : "cannot connect: " + Failure(rc));
        }
    }
    if (connected_) {
        // Waits for the broker to acknowledge what was sent (the goodbye last): closing a socket
        // with unread acknowledgements resets the connection, and the broker may then lose the
        // clean disconnect and publish the will after all.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while ((outstanding_ > 0 || mosquitto_want_write(client_)) && std::chrono::steady_clock::now() < deadline)
            if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) break;
        mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The disconnect request may still need the loop to be written out; up to five rounds of
        // 50 ms allow for that, ending early once the connection is gone.
        for (int i = 0; i < 5; ++i)
            if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) break;
        connected_ = false;
        Log(where + ": disconnected");
    }
}

// connected_ must be set before the handler runs, since Publish refuses everything until then.
// Subscriptions are requested first, so commands are already asked for when the handler
// republishes state. The no-local option keeps the client's own messages from coming back.
void MqttClient::OnConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
    auto& c = *static_cast<MqttClient*>(self);
    c.connackResult_ = rc;
    if (rc != 0) return;
    c.connected_ = true;
    Log(fmt::format("broker {}:{}: connected as {}", c.config_.broker.host, c.config_.BrokerPort(),
                    c.config_.broker.clientId));
    for (const auto& pattern : c.subscriptions_)
        mosquitto_subscribe_v5(c.client_, nullptr, pattern.c_str(), 1, MQTT_SUB_OPT_NO_LOCAL, nullptr);
    if (c.onConnected_) c.onConnected_();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int, const mqtt5__property*) {
    static_cast<MqttClient*>(self)->connected_ = false;
}

void MqttClient::OnMessageArrived(mosquitto*, void* self, const mosquitto_message* message,
                                  const mqtt5__property* properties) {
    auto& c = *static_cast<MqttClient*>(self);
    // Retained messages are skipped because the broker delivers them again on each new
    // subscription, so an old command would be repeated after every reconnect. A payload of
    // exactly 16384 bytes still passes.
    if (!c.onMessage_ || message->payloadlen > kMaxCommandBytes || message->retain) return;
    IncomingMessage m;
    m.topic = message->topic;
    m.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    m.responseTopic = ReadString(properties, MQTT_PROP_RESPONSE_TOPIC);
    m.correlationData = ReadBinary(properties, MQTT_PROP_CORRELATION_DATA);
    // Runs on the network thread, so a slow handler holds up acknowledgements and keepalives.
    c.onMessage_(m);
}

// Keeps just the latest error for Failure to append. The lock is needed because library calls on
// other threads may log too.
void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto& c = *static_cast<MqttClient*>(self);
    std::lock_guard lock(c.logMutex_);
    c.lastLibraryError_ = text;
}

bool MqttClient::Publish(const std::string& topic, const void* payload, size_t size, const PublishOptions& o) {
    if (!connected_) return false;
    mosquitto_property* properties = nullptr;
    if (!o.contentType.empty())
        mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, o.contentType.c_str());
    mosquitto_property_add_byte(&properties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, o.utf8 ? 1 : 0);
    if (!o.correlationData.empty())
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, o.correlationData.data(),
                                      static_cast<uint16_t>(o.correlationData.size()));
    for (const auto& [name, value] : o.userProperties)
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
    // Counted before the call because the network thread may report the message before the call
    // returns. A refused message gets no report, so the count is taken back below.
    ++outstanding_;  // the library reports every message: QoS 0 once written, QoS 1 once acknowledged
    const int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(size), payload, o.qos,
                                        o.retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) --outstanding_;
    return rc == MOSQ_ERR_SUCCESS;
}

}  // namespace corvane::tool::serve
