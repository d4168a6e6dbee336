/*
 * Moves bytes over TCP or TLS and runs websocket messages on top, each finished read or write
 * starting the next. Socket hides whether TLS is in use; Channel feeds what it reads to a Reader
 * and queues what it sends. A channel stops either at once, through close or end, or through
 * farewell, which sends a close frame first. All of these set closed_, which later completions
 * test before going on. Pending operations share ownership of the channel, so it must be held by a
 * shared_ptr before start.
 */
#include "backend/ws_socket.hpp"

#include <asio/ssl/host_name_verification.hpp>
#include <asio/write.hpp>

#include <algorithm>

namespace mb::ws {

Socket::Socket(asio::io_context& io, asio::ssl::context* tls) : plain_(io) {
    if (tls) tls_.emplace(io, *tls);
}

// Without TLS there is nothing to negotiate, and done runs before this call returns.
void Socket::tls_handshake(bool client, const std::string& host, Done done) {
    if (!tls_) return done({});
    if (client) {
        if (!SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str()))
            return done(asio::error::invalid_argument);
        // verify_peer alone would accept a trusted certificate issued for another host; the
        // callback adds the name check. Both must be set before the handshake starts.
        tls_->set_verify_mode(asio::ssl::verify_peer);
        tls_->set_verify_callback(asio::ssl::host_name_verification(host));
    }
    tls_->async_handshake(client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
                          [done = std::move(done)](const std::error_code& ec) { done(ec); });
}

// The bytes handed over point into buf_ and last only until the next read, so there may be one
// read at a time. The handler keeps a bare this: the caller must keep the socket alive.
void Socket::read_some(Read done) {
    auto handler = [this, done = std::move(done)](const std::error_code& ec, std::size_t n) {
        done(ec, std::string_view(buf_.data(), ec ? 0 : n));
    };
    if (tls_)
        tls_->async_read_some(asio::buffer(buf_), std::move(handler));
    else
        plain_.async_read_some(asio::buffer(buf_), std::move(handler));
}

void Socket::write(std::string data, Done done) {
    // Asio does not copy the buffer, so the handler shares ownership of the string until the write
    // has finished.
    auto kept = std::make_shared<std::string>(std::move(data));
    auto handler = [kept, done = std::move(done)](const std::error_code& ec, std::size_t) { done(ec); };
    if (tls_)
        asio::async_write(*tls_, asio::buffer(*kept), std::move(handler));
    else
        asio::async_write(plain_, asio::buffer(*kept), std::move(handler));
}

void Socket::read_head(Head done) { read_head_more(std::make_shared<std::string>(), std::move(done)); }

void Socket::read_head_more(std::shared_ptr<std::string> got, Head done) {
    read_some([this, got, done = std::move(done)](const std::error_code& ec, std::string_view bytes) mutable {
        if (ec) return done(ec, {}, {});
        // Steps back three bytes to find an end split between reads, such as "\r\n\r" and then
        // "\n", without searching the whole head again.
        const std::size_t searched_from = got->size() < 3 ? 0 : got->size() - 3;
        got->append(bytes);
        const auto end = got->find("\r\n\r\n", searched_from);
        // Bytes past the head are already websocket frames; they must reach Channel as
        // already_read or they are lost.
        if (end != std::string::npos) return done({}, got->substr(0, end + 4), got->substr(end + 4));
        if (got->size() > MAX_HEAD) return done(asio::error::message_size, {}, {});
        read_head_more(got, std::move(done));
    });
}

void Socket::close() {
    // Errors are ignored, as the connection may already be gone. Closing also makes a pending read
    // or write complete with an error.
    std::error_code ec;
    tcp().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    tcp().close(ec);
}

Channel::Channel(std::shared_ptr<Socket> socket, bool client, std::string already_read)
    : socket_(std::move(socket)),
      client_(client),
      reader_(!client),
      pending_(std::move(already_read)),
      farewell_timer_(socket_->tcp().get_executor()) {}

void Channel::start(OnText on_text, OnEnd on_end) {
    on_text_ = std::move(on_text);
    on_end_ = std::move(on_end);
    std::string first = std::move(pending_);
    // Frames that came along with the handshake are handled before the first read, which keeps the
    // order. The handlers can therefore run, and the channel even close, inside start.
    consume(first);
    if (!closed_) read();
}

void Channel::read() {
    socket_->read_some([self = shared_from_this()](const std::error_code& ec, std::string_view bytes) {
        // A read cut short by our own close also lands here, and must not be reported as a
        // failure.
        if (self->closed_) return;
        if (ec) return self->end(ec == asio::error::eof ? "the server ended the connection" : ec.message());
        self->consume(bytes);
        if (!self->closed_) self->read();
    });
}

void Channel::consume(std::string_view bytes) {
    try {
        reader_.feed(bytes);
        while (!closed_) {
            auto m = reader_.next();
            if (!m) return;
            switch (m->op) {
            case Op::text:
                // A copy: the handler may close this channel, which lets go of the handler.
                if (OnText handler = on_text_) handler(std::move(m->data));
                break;
            case Op::ping:
                // A flood of pings to a peer that does not read holds one answer, not one per ping.
                pong_ = std::move(m->data);
                // With a write under way, its completion picks the pong up instead.
                if (!writing_) write_next();
                break;
            case Op::close:
                // The peer's code comes back; its reason is not ours to repeat, and no code, no code.
                return farewell(close_code(m->data), "the other end closed the websocket");
            default:
                break;  // pongs and binary messages carry nothing for us
            }
        }
    } catch (const ProtocolError& e) {
        farewell(e.code, e.what());
    }
}

void Channel::send(std::string text) {
    if (closed_) return;
    queue(frame(Op::text, text, client_));
}

void Channel::queue(std::string f) {
    // Counts the frames still waiting, not the one being written. Going over the limit ends the
    // channel rather than dropping a message.
    if (outbox_bytes_ + f.size() > MAX_OUTBOX) return end("the other end stopped reading");
    outbox_bytes_ += f.size();
    outbox_.push_back(std::move(f));
    if (!writing_) write_next();
}

void Channel::write_next() {
    if (closed_ || (outbox_.empty() && !pong_)) {
        writing_ = false;
        return;
    }
    writing_ = true;
    std::string f;
    // A pong goes ahead of queued text, so a long queue does not delay it.
    if (pong_) {
        f = frame(Op::pong, *pong_, client_);
        pong_.reset();
    } else {
        f = std::move(outbox_.front());
        outbox_.pop_front();
        outbox_bytes_ -= f.size();
    }
    socket_->write(std::move(f), [self = shared_from_this()](const std::error_code& ec) {
        // The channel closed during this write. A farewell held back for it can go out now; after
        // a plain close there is none and nothing happens.
        if (self->closed_) {
            self->writing_ = false;
            return self->send_farewell();
        }
        if (ec) return self->end(ec.message());
        self->write_next();
    });
}

// Takes on_end_ out first so that it runs once at most, and calls it last, when closed() is
// already true. It does not wait for the close frame to go out.
void Channel::farewell(std::optional<std::uint16_t> code, const std::string& why) {
    if (closed_) return;
    auto on_end = std::move(on_end_);
    closed_ = true;
    saying_farewell_ = true;
    on_text_ = nullptr;
    outbox_.clear();
    outbox_bytes_ = 0;
    pong_.reset();
    farewell_ = frame(Op::close, close_payload(code), client_);
    // A peer that does not read would hold the socket open: a second is enough for a short frame.
    farewell_timer_.expires_after(std::chrono::seconds(1));
    farewell_timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->hang_up();
    });
    send_farewell();
    if (on_end) on_end(why);
}

void Channel::send_farewell() {
    // After the write under way, never beside it.
    if (!farewell_ || writing_) return;
    writing_ = true;
    std::string f = std::move(*farewell_);
    farewell_.reset();
    socket_->write(std::move(f), [self = shared_from_this()](const std::error_code&) {
        self->writing_ = false;
        self->hang_up();
    });
}

// Both the timer and the finished write come here; the flag lets the first one close the socket
// and makes the second do nothing.
void Channel::hang_up() {
    if (!saying_farewell_) return;
    saying_farewell_ = false;
    farewell_timer_.cancel();
    socket_->close();
}

void Channel::end(const std::string& why) {
    if (closed_) return;
    // Must be taken before close(), which clears it.
    auto on_end = std::move(on_end_);
    close();
    if (on_end) on_end(why);
}

// Called by the owner, this ends the channel without on_end. Clearing the handlers also releases
// whatever they captured.
void Channel::close() {
    if (closed_) return;  // closed already, or closing once the farewell is out
    closed_ = true;
    on_text_ = nullptr;
    on_end_ = nullptr;
    outbox_.clear();
    outbox_bytes_ = 0;
    pong_.reset();
    socket_->close();
}

}  // namespace mb::ws
