#pragma once
// The websocket protocol (RFC 6455) as plain data: the opening handshake and the frames, with no I/O, so
// the Realtime client and its test service share one implementation that its tests check byte for byte.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mb::ws {

// A message longer than this closes the connection: a wake-up carries one row, never megabytes.
inline constexpr std::size_t MAX_MESSAGE = std::size_t{1} << 20;
// An HTTP head longer than this is refused.
inline constexpr std::size_t MAX_HEAD = 16 * 1024;

// Status codes of a close frame (RFC 6455, 7.4.1).
inline constexpr std::uint16_t CLOSE_NORMAL = 1000, CLOSE_PROTOCOL = 1002, CLOSE_BAD_DATA = 1007,
                               CLOSE_TOO_BIG = 1009;

// What fails the connection, with the status code to close it with.
struct ProtocolError : std::runtime_error {
    explicit ProtocolError(const std::string& what, std::uint16_t status = CLOSE_PROTOCOL)
        : std::runtime_error(what), code(status) {}
    std::uint16_t code;
};

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string new_key();
// The Sec-WebSocket-Accept a server must answer `key` with.
std::string accept_key(std::string_view key);

// An HTTP/1.1 request or response head, up to its blank line.
struct HttpHead {
    std::string method, target;  // a request
    int status = 0;              // a response
    std::map<std::string, std::string> headers;  // names in lower case
    std::string header(const std::string& lower_name) const;
    // True when a comma-separated header holds `token` (case-insensitive).
    bool has_token(const std::string& lower_name, std::string_view token) const;
};
// Parses a head that ends with "\r\n\r\n"; nullopt when it is not one.
std::optional<HttpHead> parse_head(std::string_view head);

std::string client_request(std::string_view host_header, std::string_view target, std::string_view key);
// Empty when `response` accepts the upgrade asked with `key` (no extension and no subprotocol, as the
// client asks for none), else why not.
std::string check_upgrade(const HttpHead& response, std::string_view key);
// The 101 answer to an upgrade request, or an empty string when `request` is not one.
std::string server_accept(const HttpHead& request);

enum class Op : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// One whole frame. A client masks what it sends (with a fresh random key), a server does not.
std::string frame(Op op, std::string_view payload, bool masked);

struct Message {
    Op op = Op::text;  // text, binary, close, ping or pong
    std::string data;
};

// The payload of a close frame with `code` (none for an empty frame, as 1005 never goes on the wire).
std::string close_payload(std::optional<std::uint16_t> code);
// The status code of a close frame's payload, nullopt for an empty one. Throws ProtocolError for a
// payload of one byte, a code no endpoint may send, or a reason that is not UTF-8.
std::optional<std::uint16_t> close_code(std::string_view payload);

// Turns the bytes of one direction of a connection into messages: fragments joined, control frames
// handed out as they come. Throws ProtocolError on anything RFC 6455 forbids: a text message that is not
// UTF-8, a length not in its shortest form, a close frame with a bad payload among them.
class Reader {
public:
    // A server reads masked frames, a client unmasked ones; anything else is a protocol error.
    explicit Reader(bool expect_masked) : expect_masked_(expect_masked) {}
    void feed(std::string_view bytes);
    // The next message, or nullopt until more bytes are fed.
    std::optional<Message> next();

private:
    bool expect_masked_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::optional<Op> partial_op_;
    std::string partial_;
};

}  // namespace mb::ws
