/*
 * Serves HTTP/1.1 on one io_context that a single Run call drives, so connection state needs no
 * locks; other threads get in by posting to that context. Accept hands each new socket to a
 * Connection, which reads one request into a RequestParser, passes it to the handler and writes
 * the reply when it is posted back. After the write the connection waits for the next request,
 * closes, or turns into an event stream fed by wake-ups and heartbeats. Pending asynchronous
 * operations own a connection; the server's map holds weak references for counting and closing.
 * Listen must come before Run, and Stop ends Run.
 */
#include "http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <system_error>
#include <unordered_map>

namespace corvane::tool::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Copies, because the views Beast passes in point into the read buffer, which later reads reuse.
std::string Text(beast::string_view view) { return std::string(view.data(), view.size()); }

// Keeps only what the server and the handlers read, so a request costs its buffer and a few
// strings however many fields it has; the field count and the body are bounded as they arrive.
class RequestParser : public bhttp::basic_parser<true> {
public:
    // The parser keeps a reference to the limits, so they must outlive it; the server's own copy
    // does. The two base class limits make Beast stop with header_limit or body_limit, which
    // Received turns into 431 and 413.
    explicit RequestParser(const Limits& limits) : limits_(limits) {
        header_limit(static_cast<std::uint32_t>(limits.headerBytes));
        body_limit(limits.bodyBytes);
    }
    Request request;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int, error_code&) override {
        request.method = Text(method);
        request.target = Text(target);
    }
    // The base class requires this override; a request parser has no status line to accept.
    void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
    void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value, error_code& ec) override {
        // Fields are counted before the unneeded ones are dropped, so these count too. With a
        // limit of 100 the 101st field fails, and the client gets 431.
        if (++fields_ > limits_.headerFields) {
            ec = bhttp::error::header_limit;
            return;
        }
        std::string* slot = nullptr;
        bool* seen = nullptr;
        switch (name) {
            case bhttp::field::host: slot = &request.host, seen = &host_; break;
            case bhttp::field::origin: slot = &request.origin, seen = &origin_; break;
            case bhttp::field::content_type: slot = &request.contentType, seen = &type_; break;
            default: return;
        }
        // Two of a kind would let the checks read one and a proxy the other.
        if (*seen) {
            // Ends in the general branch of Received, so a second Host, Origin or Content-Type
            // field is answered with 400.
            ec = bhttp::error::bad_field;
            return;
        }
        *seen = true;
        *slot = Text(value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        // A declared length over the limit is refused before any of the body is stored. A chunked
        // body declares none, so Append checks the running total as well.
        if (length && *length > limits_.bodyBytes) ec = bhttp::error::body_limit;
    }
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return Append(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return Append(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t Append(beast::string_view body, error_code& ec) {
        // The limit itself is allowed: with 4096 bytes, 4000 held plus 96 more pass, and 4000 plus
        // 97 fail. Nothing of the piece that goes over is stored.
        if (request.body.size() + body.size() > limits_.bodyBytes) {
            ec = bhttp::error::body_limit;
            return 0;
        }
        request.body.append(body.data(), body.size());
        return body.size();
    }

    const Limits& limits_;
    std::size_t fields_ = 0;
    bool host_ = false, origin_ = false, type_ = false;
};

// Builds the status line and header fields up to and including the blank line. Without a length
// there is no Content-Length, and the client takes the end of the connection as the end of the
// body; event streams use this, so they pass keepAlive as false.
std::string Head(int status, const std::string& contentType, std::optional<std::size_t> length, bool keepAlive,
                 const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      Text(bhttp::obsolete_reason(bhttp::int_to_status(status))) + "\r\nContent-Type: " + contentType;
    if (length) out += "\r\nContent-Length: " + std::to_string(*length);
    out +=
        "\r\nCache-Control: no-store"
        "\r\nContent-Security-Policy: frame-ancestors 'none'"
        "\r\nX-Frame-Options: DENY"
        "\r\nX-Content-Type-Options: nosniff"
        "\r\nConnection: ";
    out += keepAlive ? "keep-alive" : "close";
    for (const auto& [name, value] : extra) out += "\r\n" + name + ": " + value;
    out += "\r\n\r\n";
    return out;
}

// A complete text reply that announces the close of the connection, for refusals made without the
// handler.
std::string Plain(int status, const std::string& text) {
    return Head(status, "text/plain; charset=utf-8", text.size(), false, {}) + text;
}

}  // namespace

class Connection;

// Everything here except Listen's setup is touched on the thread inside Run. The context is
// declared before the acceptor and the timer because they are bound to it and must be destroyed
// first.
struct Server::Impl {
    explicit Impl(Limits l) : limits(l) {}

    Limits limits;
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
    asio::steady_timer acceptRetry{context};
    Handler handler;
    bool stopping = false;
    // Weak, so that the map does not keep a connection alive; the raw pointer is the key by which
    // Close removes its own entry. The size is what the connection cap is compared with.
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    std::size_t rejecting = 0;

    void Accept();
    void Reject(tcp::socket socket);
    void CloseAll();
};

// Lives as long as some pending operation, or a reply not yet given, holds a shared pointer to it.
// Close cancels the operations, their handlers run with an error, and the last one to go frees the
// object.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& server, tcp::socket socket)
        : server_(server),
          stream_(std::move(socket)),
          buffer_(server.limits.headerBytes + server.limits.bodyBytes),
          heartbeat_(stream_.get_executor()) {}

    void Start() { WaitForRequest(); }

    void Close() {
        // Closing cancels the other pending operations, whose handlers call Close again; the flag
        // makes those calls do nothing, so the feed's closed runs once.
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        heartbeat_.cancel();
        server_.connections.erase(this);
        // Set by OpenStream, so a feed whose header could not be sent gets neither opened nor
        // closed.
        if (feed_ && feed_->closed) feed_->closed();
        feed_.reset();
    }

private:
    // Idle time runs until the first byte of a request; the request time from there to its end.
    void WaitForRequest() {
        if (closed_) return;
        parser_.emplace(server_.limits);
        // Bytes of a further request may already have arrived with the last one; waiting on the
        // socket for them could time out with a whole request in the buffer.
        if (buffer_.size() > 0) return ReadRequest();
        stream_.expires_after(server_.limits.idleTime);
        // Asking the buffer for more than its maximum size would throw.
        const std::size_t room = std::min<std::size_t>(512, buffer_.max_size() - buffer_.size());
        stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->Close();
            self->buffer_.commit(n);
            self->ReadRequest();
        });
    }

    void ReadRequest() {
        stream_.expires_after(server_.limits.requestTime);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->Received(ec); });
    }

    void Received(error_code ec) {
        if (closed_) return;
        // The order matters: limits get their own status, a client that left or ran out of time
        // gets no answer, and what remains is a malformed request.
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
            return Refuse(431, "The request header is too large.\n");
        if (ec == bhttp::error::body_limit) return Refuse(413, "The request body is too large.\n");
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
            return Close();
        if (ec) return Refuse(400, "Malformed request.\n");
        // Must be read before the parser is destroyed below.
        keepAlive_ = parser_->keep_alive();
        head_ = parser_->request.method == "HEAD";
        Request request = std::move(parser_->request);
        parser_.reset();
        // The handler may take as long as it needs; Write sets the next deadline.
        stream_.expires_never();
        // The handler may answer later from another thread; the reply comes back to this one.
        auto self = shared_from_this();
        // The request is a local variable, so a handler that answers later must copy what it needs
        // from it. The reply holds the connection, and Send drops the response if the connection
        // has closed meanwhile.
        server_.handler(request, [self](Response response) {
            asio::post(
                self->stream_.get_executor(),
                [self, r = std::make_shared<Response>(std::move(response))]() mutable { self->Send(std::move(*r)); });
        });
    }

    void Refuse(int status, const std::string& text) {
        // After a parse error it is unknown where the next request would begin, so the connection
        // cannot be reused.
        keepAlive_ = false;
        Write(std::make_shared<const std::string>(Plain(status, text)), nullptr);
    }

    void Send(Response response) {
        if (closed_) return;
        if (response.events) {
            keepAlive_ = false;
            Write(std::make_shared<const std::string>(
                      Head(response.status, "text/event-stream", std::nullopt, false, response.headers)),
                  std::move(response.events));
            return;
        }
        std::string text =
            Head(response.status, response.contentType, response.body.size(), keepAlive_, response.headers);
        // A HEAD reply keeps the Content-Length of the body it leaves out.
        if (!head_) text += response.body;
        Write(std::make_shared<const std::string>(std::move(text)), nullptr);
    }

    // Both are kept alive by the write: taken by value and held by its completion.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    void Write(Piece text, std::shared_ptr<EventFeed> feed) {
        stream_.expires_after(server_.limits.writeTime);
        asio::async_write(
            stream_, asio::buffer(*text),
            [self = shared_from_this(), text, feed = std::move(feed)](error_code ec, std::size_t) mutable {
                if (ec || self->closed_) return self->Close();
                // The stream opens after its header is fully written, so no event can get ahead of
                // it or overlap that write.
                if (feed) return self->OpenStream(std::move(feed));
                if (!self->keepAlive_) return self->Close();
                self->WaitForRequest();
            });
    }

    // ---- event streams ----

    void OpenStream(std::shared_ptr<EventFeed> feed) {
        feed_ = std::move(feed);
        // No further request is read on this connection, so a long-lived stream gives back its
        // request buffer.
        buffer_.clear();
        buffer_.shrink_to_fit();
        WatchForHangUp();
        Beat();
        if (feed_->opened) {
            // The wake function may outlive the stream, so it holds the connection weakly; posting
            // moves the call to the server's thread.
            std::weak_ptr<Connection> weak = weak_from_this();
            auto executor = stream_.get_executor();
            feed_->opened([weak, executor] {
                asio::post(executor, [weak] {
                    if (auto self = weak.lock()) self->Pump();
                });
            });
        }
        // Sends what the feed already has, without waiting for a first wake-up.
        Pump();
    }

    // A client that leaves is seen at once, not at the next write; what it sends is dropped.
    void WatchForHangUp() {
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec || self->closed_) return self->Close();
            char sink[256];
            error_code readError;
            const std::size_t n = self->stream_.socket().read_some(asio::buffer(sink), readError);
            if (readError || n == 0) return self->Close();
            self->WatchForHangUp();
        });
    }

    void Beat() {
        heartbeat_.expires_after(server_.limits.heartbeat);
        heartbeat_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_) return;
            // Two writes on one stream must not overlap, and a write in progress makes the
            // heartbeat needless. A line starting with a colon is a comment that event stream
            // clients ignore.
            if (!self->writing_) {
                static const auto idle = std::make_shared<const std::string>(": idle\n\n");
                self->WritePieces({idle});
            }
            self->Beat();
        });
    }

    void Pump() {
        if (closed_ || !feed_) return;
        if (writing_) {
            // Wake-ups during a write merge into one: three of them lead to a single call of next
            // when the write ends. So next must return everything that is new, not one item per
            // wake-up.
            woken_ = true;
            return;
        }
        woken_ = false;
        std::vector<Piece> pieces = feed_->next ? feed_->next() : std::vector<Piece>{};
        if (!pieces.empty()) WritePieces(std::move(pieces));
    }

    void WritePieces(std::vector<Piece> pieces) {
        writing_ = true;
        // The buffers only point at the strings, so the completion handler holds the pieces until
        // the write is over.
        auto held = std::make_shared<std::vector<Piece>>(std::move(pieces));
        std::vector<asio::const_buffer> buffers;
        for (const auto& p : *held) buffers.push_back(asio::buffer(*p));
        stream_.expires_after(server_.limits.writeTime);
        asio::async_write(stream_, buffers, [self = shared_from_this(), held](error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec || self->closed_) return self->Close();
            self->stream_.expires_never();
            if (self->woken_) self->Pump();
        });
    }

    Server::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    asio::steady_timer heartbeat_;
    std::shared_ptr<EventFeed> feed_;
    bool keepAlive_ = false, head_ = false, closed_ = false, writing_ = false, woken_ = false;
};

void Server::Impl::Accept() {
    acceptor.async_accept(context, [this](error_code ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or a connection that died in the queue: try again shortly.
            acceptRetry.expires_after(std::chrono::milliseconds(50));
            // CloseAll cancels this timer, which arrives here as an error and ends the accept
            // chain.
            acceptRetry.async_wait([this](error_code e) {
                if (!e) Accept();
            });
            return;
        }
        if (connections.size() >= limits.connections) {
            Reject(std::move(socket));
        } else {
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            connections.emplace(connection.get(), connection);
            connection->Start();
        }
        // Started again after an accepted and after a rejected socket; without it the server would
        // take no more clients.
        Accept();
    });
}

// Over the cap: a 503 with a short deadline, then the socket closes. Rejections in progress are
// bounded too; beyond that the socket closes at once.
void Server::Impl::Reject(tcp::socket socket) {
    if (rejecting >= 64) return;
    ++rejecting;
    struct Rejection {
        tcp::socket socket;
        asio::steady_timer timer;
        std::string text;
    };
    auto r = std::make_shared<Rejection>(Rejection{std::move(socket), asio::steady_timer(context),
                                                   Plain(503, "Too many connections; try again later.\n")});
    r->timer.expires_after(std::chrono::seconds(1));
    r->timer.async_wait([r](error_code ec) {
        // Closing the socket makes the pending write end with an error, so its handler still runs
        // and lowers the count.
        if (!ec) r->socket.close();
    });
    asio::async_write(r->socket, asio::buffer(r->text), [this, r](error_code, std::size_t) {
        --rejecting;
        error_code ignored;
        r->socket.shutdown(tcp::socket::shutdown_both, ignored);
        r->socket.close(ignored);
        // The timer's handler also holds the rejection; cancelling releases it now rather than
        // after the full second.
        r->timer.cancel();
    });
}

void Server::Impl::CloseAll() {
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    // Close erases from the map, which would break a loop running over it, so strong references
    // are collected first.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [raw, weak] : connections)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    for (auto& c : open) c->Close();
    connections.clear();
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

int Server::Listen(const std::string& host, int port) {
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
        impl_->acceptor.open(endpoint.protocol());
        // Has to be set before bind to have an effect.
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl_->acceptor.bind(endpoint);
        impl_->acceptor.listen(asio::socket_base::max_listen_connections);
        return impl_->acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw std::system_error(std::error_code(e.code().value(), std::generic_category()), e.code().message());
    }
}

void Server::Run(Handler handler) {
    impl_->handler = std::move(handler);
    impl_->Accept();
    // Blocks while work is outstanding, and the pending accept is such work. A Stop posted before
    // this point takes effect as soon as the context runs.
    impl_->context.run();
}

void Server::Stop() {
    asio::post(impl_->context, [impl = impl_.get()] {
        impl->CloseAll();
        // Rejections and writes still in flight end by their own deadlines; do not wait for them.
        impl->context.stop();
    });
}

void Server::Post(std::function<void()> task, std::chrono::steady_clock::duration delay) {
    if (delay <= std::chrono::steady_clock::duration::zero()) return asio::post(impl_->context, std::move(task));
    auto timer = std::make_shared<asio::steady_timer>(impl_->context, delay);
    // The handler holds the timer, since destroying a timer cancels its wait. Tasks still pending
    // when the context stops do not run.
    timer->async_wait([timer, task = std::move(task)](error_code ec) {
        if (!ec) task();
    });
}

}  // namespace corvane::tool::http
