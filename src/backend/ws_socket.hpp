#pragma once
// Websocket connections over Asio with plain callbacks: a TCP socket with or without TLS, and the
// message channel that runs on it once the opening handshake is done. Used by the Realtime client and
// by its test service; everything runs on one io_context thread.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "backend/websocket.hpp"

namespace mb::ws {

// A TCP connection, with TLS over it when made with a context.
class Socket {
public:
    using Done = std::function<void(const std::error_code&)>;
    using Read = std::function<void(const std::error_code&, std::string_view)>;
    // What came before the blank line of an HTTP head, and the bytes read past it.
    using Head = std::function<void(const std::error_code&, std::string head, std::string rest)>;

    Socket(asio::io_context& io, asio::ssl::context* tls);
    asio::ip::tcp::socket& tcp() { return tls_ ? tls_->next_layer() : plain_; }
    bool secure() const { return tls_.has_value(); }

    // A client asks for `host` by name (SNI) and checks that the certificate names it.
    void tls_handshake(bool client, const std::string& host, Done done);
    void read_some(Read done);
    void write(std::string data, Done done);
    // Reads up to the end of an HTTP head (at most MAX_HEAD bytes).
    void read_head(Head done);
    void close();

private:
    void read_head_more(std::shared_ptr<std::string> got, Head done);
    asio::ip::tcp::socket plain_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
    std::array<char, 16384> buf_{};
};

// What may wait to go out before the peer is taken as not reading: our own messages are a few hundred
// bytes each.
inline constexpr std::size_t MAX_OUTBOX = 256 * 1024;

// Text messages over an open websocket: one write at a time in order, pings answered (the latest one
// only: answering it answers those before), the close handshake answered. What waits to go out is
// bounded: a peer that stops reading is dropped. Callbacks run on the io thread; none runs after close().
class Channel : public std::enable_shared_from_this<Channel> {
public:
    using OnText = std::function<void(std::string)>;
    using OnEnd = std::function<void(const std::string& why)>;

    // `client`: frames go out masked and come in unmasked; a server the other way round. `already_read`:
    // bytes the handshake read past its head.
    Channel(std::shared_ptr<Socket> socket, bool client, std::string already_read);
    void start(OnText on_text, OnEnd on_end);
    void send(std::string text);
    void close();
    bool closed() const { return closed_; }

private:
    void read();
    void consume(std::string_view bytes);
    void write_next();
    void end(const std::string& why);
    // Sends a last close frame, then closes the socket once it is out or a second has passed.
    void farewell(std::optional<std::uint16_t> code, const std::string& why);
    void send_farewell();
    void hang_up();
    void queue(std::string frame);

    std::shared_ptr<Socket> socket_;
    bool client_;
    Reader reader_;
    std::string pending_;
    std::deque<std::string> outbox_;
    std::size_t outbox_bytes_ = 0;
    std::optional<std::string> pong_;      // the payload of the latest ping not yet answered
    std::optional<std::string> farewell_;  // the close frame, until the write under way is out
    asio::steady_timer farewell_timer_;
    bool writing_ = false, closed_ = false, saying_farewell_ = false;
    OnText on_text_;
    OnEnd on_end_;
};

}  // namespace mb::ws
