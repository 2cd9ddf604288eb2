// The HTTP/1.1 server of corvane view (Boost.Beast over Boost.Asio, one thread for every
// connection). Each connection is bounded in header bytes and fields, body bytes and time (idle,
// per request, per write); beyond the connection cap a client gets 503 at once. Every reply
// forbids framing (clickjacking) and caching.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::tool::http {

struct Request {
    std::string method;  // "GET", "POST", ... as sent
    std::string target;  // path and query
    std::string host, origin, contentType;
    std::string body;
};

using Piece = std::shared_ptr<const std::string>;

// An event stream (text/event-stream) that stays open after its reply. All three run on the
// server's thread.
struct EventFeed {
    // Called once the stream is open, with the function that asks the stream to send (callable from
    // any thread, also after the stream has closed).
    std::function<void(std::function<void()> wake)> opened;
    // What to send now: called after a wake-up once the previous write is done; empty when nothing is new.
    std::function<std::vector<Piece>()> next;
    // The client left, or the server stops.
    std::function<void()> closed;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides those every reply has
    std::shared_ptr<EventFeed> events;                         // set: an event stream instead of a body
};

// Completes a request once; may be called from any thread.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(const Request&, Reply)>;

struct Limits {
    std::size_t headerBytes = 16384;  // request line and header fields together (cookies of other local sites included)
    std::size_t headerFields = 100;
    std::size_t bodyBytes = 4096;
    std::chrono::milliseconds idleTime{5000};     // waiting for the first byte of a request
    std::chrono::milliseconds requestTime{5000};  // from its first byte to its last
    std::chrono::milliseconds writeTime{10000};   // one reply or one event write
    std::chrono::milliseconds heartbeat{5000};    // an idle event stream sends a comment this often
    std::size_t connections = 1000;               // open connections; beyond: 503
};

class Server {
public:
    explicit Server(Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; returns the bound port. Throws std::system_error.
    int Listen(const std::string& host, int port);
    // Serves on the calling thread until Stop.
    void Run(Handler handler);
    // Closes the listener and every connection; Run returns. Any thread, any time.
    void Stop();
    // Runs `task` on the server's thread (any thread may call it), after `delay` when given.
    void Post(std::function<void()> task, std::chrono::steady_clock::duration delay = {});

    struct Impl;  // the connections reach it; defined in http_server.cpp only

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::tool::http
