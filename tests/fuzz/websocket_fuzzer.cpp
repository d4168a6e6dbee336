// Bytes from a websocket peer: the handshake answer and the frames, read as the client reads them and as
// the test service reads them. Any throw other than a protocol error, or any crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/websocket.hpp"
#include "core/utf8.hpp"

namespace {

// What the reader hands out keeps its promises: text is UTF-8, a close frame's payload reads.
void check(const mb::ws::Message& m) {
    if (m.op == mb::ws::Op::text && !mb::utf8::valid(m.data)) std::abort();
    if (m.op == mb::ws::Op::close) try {
            (void)mb::ws::close_code(m.data);
        } catch (const mb::ws::ProtocolError&) {
            std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (const auto end = in.find("\r\n\r\n"); end != std::string_view::npos)
        if (const auto head = mb::ws::parse_head(in.substr(0, end + 4))) {
            (void)mb::ws::check_upgrade(*head, "dGhlIHNhbXBsZSBub25jZQ==");
            (void)mb::ws::server_accept(*head);
        }
    for (bool masked : {false, true}) {
        mb::ws::Reader r(masked);
        try {
            // In two pieces, so a frame cut anywhere is read too.
            r.feed(in.substr(0, size / 2));
            while (const auto m = r.next()) check(*m);
            r.feed(in.substr(size / 2));
            while (const auto m = r.next()) check(*m);
        } catch (const mb::ws::ProtocolError&) {
        }
    }
    return 0;
}
