// The MQTT 5 client of `corvane serve` over libmosquitto: one network thread of its own that
// connects, reconnects with back-off after any failure (refused login, untrusted certificate,
// lost connection) and hands incoming messages to a handler; publishing works from any thread.
#pragma once

#include "serve_config.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
// NOLINTNEXTLINE(bugprone-reserved-identifier): libmosquitto's own name
struct mqtt5__property;

namespace corvane::tool::serve {

// One line per event, to stderr (the journal under systemd).
void Log(const std::string& line);

struct PublishOptions {
    int qos = 1;
    bool retain = false;
    std::string contentType;      // MQTT 5 content type; empty: none
    bool utf8 = false;            // payload format indicator 1 (UTF-8 text)
    std::string correlationData;  // MQTT 5 correlation data; empty: none
    std::vector<std::pair<std::string, std::string>> userProperties;
};

struct IncomingMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic;    // MQTT 5 response topic; empty: none
    std::string correlationData;  // MQTT 5 correlation data; empty: none
};

class MqttClient {
public:
    // `password` is handed to the client library only; it is never logged.
    MqttClient(const Config& config, const std::string& password);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // The retained message the broker publishes when this client goes away without a goodbye.
    void SetWill(const std::string& topic, const std::string& payload);
    // Topics subscribed after every connect.
    void AddSubscription(const std::string& pattern);
    // Called on the network thread after each accepted connect (republish retained state there).
    void OnConnected(std::function<void()> handler) { onConnected_ = std::move(handler); }
    void OnMessage(std::function<void(const IncomingMessage&)> handler) { onMessage_ = std::move(handler); }

    void Start();
    // Publishes `goodbye` (retained, when given) and disconnects cleanly, then ends the thread.
    void Stop(const std::string& goodbyeTopic = {}, const std::string& goodbyePayload = {});

    // Queues a message; false when there is no connection (the message is dropped).
    bool Publish(const std::string& topic, const void* payload, size_t size, const PublishOptions& options);
    bool Publish(const std::string& topic, const std::string& payload, const PublishOptions& options) {
        return Publish(topic, payload.data(), payload.size(), options);
    }
    bool Connected() const { return connected_; }

private:
    void Run();
    // The text for a client library failure, with its last logged error (TLS details).
    std::string Failure(int rc);
    void WaitFor(double seconds);
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* properties);
    static void OnMessageArrived(mosquitto*, void* self, const mosquitto_message* message,
                                 const mqtt5__property* properties);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    const Config& config_;
    mosquitto* client_ = nullptr;
    std::vector<std::string> subscriptions_;
    std::function<void()> onConnected_;
    std::function<void(const IncomingMessage&)> onMessage_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> connackResult_{-1};
    std::atomic<int> outstanding_{
        0};  // messages published and not yet written (QoS 0) or acknowledged (QoS 1)  // -1 while waiting for the broker's answer
    std::mutex logMutex_;
    std::string lastLibraryError_;
    std::mutex waitMutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace corvane::tool::serve
