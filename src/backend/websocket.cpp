/*
 * Builds and checks the HTTP upgrade that opens a websocket, then turns payloads into frames and
 * received bytes back into messages. A client sends client_request with a new_key and gives the
 * parsed answer, with that same key, to check_upgrade; a server gives the parsed request to
 * server_accept. After that, frame writes and Reader reads. Reader alone keeps state between
 * calls: bytes not yet parsed and the message still being joined. A refused handshake comes back
 * as a value, while a bad frame throws ProtocolError with the status to close with.
 */
#include "backend/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "core/utf8.hpp"

namespace mb::ws {

namespace {

// RFC 6455 fixes this string for both ends, so changing it breaks the handshake with every other
// implementation.
const char* const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a zero after the characters it counts; that lands on the
    // string's own terminator, so no extra room is needed. 16 bytes give 24 characters, a 20-byte
    // SHA-1 gives 28.
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes for the websocket");
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 0x7F can be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_control(Op op) { return static_cast<std::uint8_t>(op) >= 8; }

}  // namespace

std::string new_key() {
    unsigned char raw[16];
    random_bytes(raw, sizeof raw);
    return base64(raw, sizeof raw);
}

// The key is hashed as the base64 text it was sent as, never decoded to its 16 bytes first.
std::string accept_key(std::string_view key) {
    const std::string text = std::string(key) + GUID;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
    return base64(digest, len);
}

// A missing header and an empty one look the same to the caller: both give an empty string.
std::string HttpHead::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

bool HttpHead::has_token(const std::string& lower_name, std::string_view token) const {
    const std::string value = lower(header(lower_name)), want = lower(token);
    std::string_view rest = value;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Whole list elements are compared, so "keep-alive, Upgrade" holds "upgrade" but
        // "upgrades" does not. Without a comma, substr takes all that is left.
        if (trim(rest.substr(0, comma)) == want) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<HttpHead> parse_head(std::string_view head) {
    if (head.size() > MAX_HEAD || head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
    // Dropping only the blank line leaves the last header its own line end, so the loop finds one
    // after each line and stops when nothing remains.
    head.remove_suffix(2);
    HttpHead h;
    bool first = true;
    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        if (first) {
            first = false;
            const auto sp1 = line.find(' ');
            if (sp1 == std::string_view::npos) return std::nullopt;
            const std::string_view a = line.substr(0, sp1), rest = line.substr(sp1 + 1);
            // The first word tells the two kinds apart: "HTTP/1.1 101 ..." is a response and fills
            // status, "GET /x HTTP/1.1" is a request and fills method and target.
            if (a.rfind("HTTP/1.", 0) == 0) {
                // Checking for three digits first means stoi below cannot throw. The reason phrase
                // after them is ignored.
                if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
                    return std::nullopt;
                h.status = std::stoi(std::string(rest.substr(0, 3)));
            } else {
                const auto sp2 = rest.find(' ');
                if (sp2 == std::string_view::npos || rest.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) return std::nullopt;
                h.method = std::string(a);
                h.target = std::string(rest.substr(0, sp2));
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        // Looking the name up creates an empty entry, so a first value is stored without the
        // separator that a repeated one needs.
        std::string& value = h.headers[lower(line.substr(0, colon))];
        // A repeated header is one comma-separated list.
        if (!value.empty()) value += ", ";
        value += trim(line.substr(colon + 1));
    }
    if (first) return std::nullopt;
    return h;
}

// The values go into the head as they stand, so none may hold a line break. Keep the key:
// check_upgrade needs it to verify the answer.
std::string client_request(std::string_view host_header, std::string_view target, std::string_view key) {
    std::string r;
    r.append("GET ").append(target).append(" HTTP/1.1\r\n");
    r.append("Host: ").append(host_header).append("\r\n");
    r.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    r.append("Sec-WebSocket-Version: 13\r\nUser-Agent: Mealbrook Printer Agent\r\n\r\n");
    return r;
}

std::string check_upgrade(const HttpHead& response, std::string_view key) {
    // Tested first because a plain refusal such as a 401 lacks the upgrade headers too, and its
    // status is the more useful reason.
    if (response.status != 101) return "HTTP " + std::to_string(response.status);
    if (!response.has_token("upgrade", "websocket") || !response.has_token("connection", "upgrade"))
        return "the answer is not a websocket upgrade";
    if (response.header("sec-websocket-accept") != accept_key(key)) return "the answer does not match the key";
    // Neither was asked for: frames shaped by an extension or a subprotocol cannot be read as ours.
    if (!response.header("sec-websocket-extensions").empty()) return "the answer uses an extension that was not asked for";
    if (!response.header("sec-websocket-protocol").empty()) return "the answer names a subprotocol that was not asked for";
    return {};
}

std::string server_accept(const HttpHead& request) {
    const std::string key = request.header("sec-websocket-key");
    if (request.method != "GET" || key.empty() || !request.has_token("upgrade", "websocket") ||
        !request.has_token("connection", "upgrade") || request.header("sec-websocket-version") != "13")
        return {};
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_key(key) + "\r\n\r\n";
}

// Writes the header in the order Reader parses it: opcode byte, length, mask key, payload. The 14
// bytes reserved are the longest header: 2, plus 8 of long length, plus 4 of key.
std::string frame(Op op, std::string_view payload, bool masked) {
    std::string f;
    f.reserve(payload.size() + 14);
    // 0x80 marks the final fragment: messages are never split here, so a text frame starts with
    // 0x81.
    f += static_cast<char>(0x80 | static_cast<std::uint8_t>(op));
    const unsigned char mask_bit = masked ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    // The shortest length form that fits is required, and Reader refuses others. 125 fits in the
    // second byte; 300 goes out as 126 followed by 0x01 0x2C; above 65535, 127 is followed by
    // eight bytes.
    if (n < 126) {
        f += static_cast<char>(mask_bit | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    } else {
        f += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    if (!masked) return f.append(payload);
    unsigned char key[4];
    random_bytes(key, sizeof key);
    f.append(reinterpret_cast<const char*>(key), 4);
    // XOR with the same key bytes undoes itself, which is why Reader unmasks with the same loop.
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

std::string close_payload(std::optional<std::uint16_t> code) {
    if (!code) return {};
    // High byte first, as the protocol sends numbers: 1000 becomes 0x03 0xE8.
    return {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
}

std::optional<std::uint16_t> close_code(std::string_view payload) {
    if (payload.empty()) return std::nullopt;
    if (payload.size() == 1) throw ProtocolError("a websocket close frame has half a status code");
    const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1]));
    // 1004, 1005, 1006 and 1015 are reserved or only for local use; 1016 to 2999 are unassigned.
    const bool defined = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
    // 3000 to 4999 are left to libraries and applications, so they pass although the protocol
    // gives them no meaning.
    if (!defined && !(code >= 3000 && code <= 4999))
        throw ProtocolError("a websocket close frame has the status code " + std::to_string(code));
    if (!utf8::valid(payload.substr(2)))
        throw ProtocolError("a websocket close frame's reason is not UTF-8", CLOSE_BAD_DATA);
    return code;
}

void Reader::feed(std::string_view bytes) {
    // Drop what has been read before growing, so a long connection holds only what is pending.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(bytes);
}

// Parses from pos_ and moves it only when a whole frame is there, so running out of bytes loses
// nothing: the next call reads the same header again. One call may pass over several fragments
// before it has a message to return.
std::optional<Message> Reader::next() {
    for (;;) {
        const std::string_view b = std::string_view(buf_).substr(pos_);
        if (b.size() < 2) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
        // These three bits belong to extensions, and check_upgrade accepts none.
        if (b0 & 0x70) throw ProtocolError("a websocket frame uses reserved bits");
        const bool fin = b0 & 0x80, masked = b1 & 0x80;
        const auto op = static_cast<Op>(b0 & 0x0F);
        const auto code = static_cast<std::uint8_t>(op);
        if ((code > 2 && code < 8) || code > 10) throw ProtocolError("a websocket frame has an unknown opcode");
        if (masked != expect_masked_)
            throw ProtocolError(expect_masked_ ? "a client frame is not masked" : "a server frame is masked");
        std::uint64_t len = b1 & 0x7F;
        std::size_t at = 2;
        // 126 and 127 are not lengths but markers: the real length follows in two or eight bytes,
        // high byte first.
        if (len >= 126) {
            const std::size_t bytes = len == 126 ? 2 : 8;
            if (b.size() < at + bytes) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(b[at + i]);
            at += bytes;
            if ((bytes == 2 && len < 126) || (bytes == 8 && len <= 0xFFFF))
                throw ProtocolError("a websocket frame's length is not in its shortest form");
            if (len >> 63) throw ProtocolError("a websocket frame's length has its top bit set");
        }
        // Control frames may arrive between the fragments of a message, so they must be whole and
        // short themselves.
        if (is_control(op) && (!fin || len > 125)) throw ProtocolError("a websocket control frame is too long or split");
        // Judged from the header, before the payload is waited for, so an oversized frame is never
        // buffered whole. Fragments count together: two of 600000 bytes pass singly but exceed
        // 1048576 when joined.
        if (len > MAX_MESSAGE || partial_.size() + len > MAX_MESSAGE)
            throw ProtocolError("a websocket message is too long", CLOSE_TOO_BIG);
        unsigned char key[4] = {0, 0, 0, 0};
        if (masked) {
            if (b.size() < at + 4) return std::nullopt;
            std::memcpy(key, b.data() + at, 4);
            at += 4;
        }
        if (b.size() < at + len) return std::nullopt;
        std::string payload(b.substr(at, static_cast<std::size_t>(len)));
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
        pos_ += at + static_cast<std::size_t>(len);

        // Called only for its checks. A caller that decodes this payload again can therefore rely
        // on close_code not throwing.
        if (op == Op::close) (void)close_code(payload);
        // Returned before the partial message is touched, so a ping in the middle of a fragmented
        // text leaves the joining undisturbed.
        if (is_control(op)) return Message{op, std::move(payload)};
        if (op == Op::continuation) {
            if (!partial_op_) throw ProtocolError("a websocket continuation frame without a message");
        } else if (partial_op_) {
            throw ProtocolError("a websocket message starts inside another");
        } else {
            // The first fragment names the message's type; those that follow carry the
            // continuation opcode, so it must be remembered until the last.
            partial_op_ = op;
        }
        partial_ += payload;
        if (!fin) continue;
        Message m{*partial_op_, std::move(partial_)};
        // A moved-from string has no guaranteed content, so it is emptied explicitly before the
        // next message.
        partial_.clear();
        partial_op_.reset();
        // Checked on the joined text, because a fragment may end in the middle of a multi-byte
        // character.
        if (m.op == Op::text && !utf8::valid(m.data))
            throw ProtocolError("a websocket text message is not UTF-8", CLOSE_BAD_DATA);
        return m;
    }
}

}  // namespace mb::ws
