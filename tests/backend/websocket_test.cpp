// The websocket protocol checked against the examples of RFC 6455 itself, so that the client and the test
// service, which share this code, cannot agree on a mistake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/websocket.hpp"

namespace {

using mb::ws::Op;

// Builds a string from byte values, zero bytes included; a plain C string literal would be cut at
// the first zero when converted.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// Collects what the reader yields, either after feeding the input whole or after each single byte.
// The second way shows that a frame may be cut anywhere, within its header too, and that next()
// returns nothing until a message is complete.
std::vector<mb::ws::Message> read_all(mb::ws::Reader& r, const std::string& in, bool byte_by_byte) {
    std::vector<mb::ws::Message> out;
    if (!byte_by_byte) r.feed(in);
    // The bound is one past the last byte so the loop body runs once even for empty input. When
    // the input was fed whole, the break below ends it after one drain.
    for (std::size_t i = 0; i <= in.size(); ++i) {
        if (byte_by_byte && i < in.size()) r.feed(in.substr(i, 1));
        while (auto m = r.next()) out.push_back(*m);
        if (!byte_by_byte) break;
    }
    return out;
}

TEST(WebsocketHandshake, AcceptKeyIsTheOneOfTheRfc) {
    EXPECT_EQ(mb::ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string a = mb::ws::new_key(), b = mb::ws::new_key();
    // A key is 16 random bytes in base64: five groups of three bytes give 20 characters, and the
    // last byte with its padding gives 4 more.
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
}

TEST(WebsocketHandshake, UpgradeAnswersAreChecked) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // An empty reason means the answer is accepted. The first case is a valid answer in awkward
    // form: other letter case, Upgrade as one item in a list, and spaces around the accept value.
    // Each later case is turned down for one reason, given in its second field.
    struct Case {
        std::string head, why;
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \r\n\r\n",
         ""},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "HTTP 403"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: wrong\r\n\r\n",
         "the answer does not match the key"},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "the answer is not a websocket upgrade"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "the answer uses an extension that was not asked for"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
         "the answer names a subprotocol that was not asked for"},
    };
    // The head must parse in every case, the refused ones included, so the reason comes from
    // check_upgrade and not from the parser.
    for (const auto& c : cases) {
        const auto head = mb::ws::parse_head(c.head);
        ASSERT_TRUE(head) << c.head;
        EXPECT_EQ(mb::ws::check_upgrade(*head, key), c.why) << c.head;
    }
    // These fail earlier, in the parser: empty input, no blank line at the end, a status that is
    // not a number, a header without a colon, and a request line without a version.
    for (const char* bad : {"", "HTTP/1.1 101 OK\r\n", "HTTP/1.1 1x1 OK\r\n\r\n", "HTTP/1.1 101 OK\r\nNoColon\r\n\r\n",
                            "GET /x\r\n\r\n"})
        EXPECT_FALSE(mb::ws::parse_head(bad)) << bad;
}

TEST(WebsocketHandshake, ServerAcceptsWhatTheClientAsks) {
    const std::string key = mb::ws::new_key();
    const auto req = mb::ws::parse_head(mb::ws::client_request("localhost:4000", "/realtime/v1/websocket?a=b", key));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->target, "/realtime/v1/websocket?a=b");
    EXPECT_EQ(req->header("host"), "localhost:4000");
    const auto res = mb::ws::parse_head(mb::ws::server_accept(*req));
    ASSERT_TRUE(res);
    // An empty reason here means that the server worked out its answer from the same key that the
    // client put in its request.
    EXPECT_EQ(mb::ws::check_upgrade(*res, key), "");
    auto plain = *req;
    // Taking away this one header is enough for server_accept to give an empty string instead of
    // an answer.
    plain.headers.erase("upgrade");
    EXPECT_EQ(mb::ws::server_accept(plain), "") << "not an upgrade";
}

// RFC 6455, section 5.7, and the length forms of section 5.2.
TEST(WebsocketFrames, TheRfcExamplesRead) {
    // The masked flag tells the reader what it must demand: true for the server's end, where
    // frames from a client are masked, and false for the client's end.
    struct Case {
        const char* name;
        bool masked;
        std::string wire;
        std::vector<std::pair<Op, std::string>> want;
    };
    // A length up to 125 fits in the second byte. 256 needs the 16-bit form, written 0x7e 0x01
    // 0x00, and 65536 is the smallest length that needs the 64-bit form after 0x7f.
    const std::string long256(256, 'x'), long64k(65536, 'y');
    // In the first byte 0x80 marks the last fragment and the low bits are the opcode, so 0x81 is a
    // whole text and 0x01 the start of one. In the second byte 0x80 marks masking, so 0x85 is five
    // masked bytes; the first decodes as 0x7f xor 0x37 = 0x48, an H. Control frames may come
    // between fragments and are delivered at once, ahead of the unfinished text.
    const Case cases[] = {
        {"unmasked text", false, bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}), {{Op::text, "Hello"}}},
        {"masked text", true, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), {{Op::text, "Hello"}}},
        {"fragments", false, bytes({0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}), {{Op::text, "Hello"}}},
        {"ping between fragments", false, bytes({0x01, 0x03, 'H', 'e', 'l', 0x89, 0x01, '!', 0x80, 0x02, 'l', 'o'}),
         {{Op::ping, "!"}, {Op::text, "Hello"}}},
        {"pong", false, bytes({0x8a, 0x00}), {{Op::pong, ""}}},
        {"256 bytes", false, bytes({0x82, 0x7e, 0x01, 0x00}) + long256, {{Op::binary, long256}}},
        {"64 KiB", false, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}) + long64k, {{Op::binary, long64k}}},
        {"close with a code", false, bytes({0x88, 0x02, 0x03, 0xe8}), {{Op::close, bytes({0x03, 0xe8})}}},
        {"close between fragments", false, bytes({0x01, 0x03, 'H', 'e', 'l', 0x88, 0x02, 0x03, 0xe8}),
         {{Op::close, bytes({0x03, 0xe8})}}},
        {"UTF-8 text", false, bytes({0x01, 0x04, 0xc5, 0x91, 0xe1, 0xba}) + bytes({0x80, 0x01, 0xb8}),
         {{Op::text, "\xc5\x91\xe1\xba\xb8"}}},  // a character split across fragments is whole in the message
    };
    for (const auto& c : cases)
        for (bool one_by_one : {false, true}) {
            mb::ws::Reader r(c.masked);
            const auto got = read_all(r, c.wire, one_by_one);
            // Stops the test on a mismatch, because the loop below uses one index for both lists.
            ASSERT_EQ(got.size(), c.want.size()) << c.name;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].op, c.want[i].first) << c.name;
                EXPECT_EQ(got[i].data, c.want[i].second) << c.name;
            }
        }
}

TEST(WebsocketFrames, WrittenFramesHaveTheRfcShapeAndReadBack) {
    EXPECT_EQ(mb::ws::frame(Op::text, "Hello", false), bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
    // Only the header is compared: two bytes plus a 16-bit length here, two plus a 64-bit length
    // below.
    EXPECT_EQ(mb::ws::frame(Op::binary, std::string(256, 'x'), false).substr(0, 4), bytes({0x82, 0x7e, 0x01, 0x00}));
    EXPECT_EQ(mb::ws::frame(Op::binary, std::string(65536, 'y'), false).substr(0, 10),
              bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}));
    // The sizes sit on both sides of each change of length form: 125 and 126, then 65535 and
    // 65536.
    for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
        const std::string payload(n, static_cast<char>('a' + n % 26));
        const std::string f = mb::ws::frame(Op::text, payload, true);
        EXPECT_EQ(static_cast<unsigned char>(f[1]) & 0x80, 0x80) << "masked";
        // Reads as the server's end, which accepts only masked frames, so a matching payload also
        // proves that the mask was applied and undone correctly.
        mb::ws::Reader server(true);
        server.feed(f);
        const auto m = server.next();
        ASSERT_TRUE(m) << n;
        EXPECT_EQ(m->data, payload) << n;
        // Nothing may be left over after the one message, which for size 0 is a message with empty
        // data and not the absence of one.
        EXPECT_FALSE(server.next());
    }
}

TEST(WebsocketFrames, WhatTheProtocolForbidsEndsTheConnection) {
    struct Case {
        const char* name;
        bool masked;
        std::string wire;
        // Rows that name no code of their own expect the general protocol error.
        std::uint16_t code = mb::ws::CLOSE_PROTOCOL;
    };
    const std::string long256(256, 'x');
    // The limit is 1048576 bytes. One row announces 0x100001, one byte too many, and sends only
    // the header, so it must be refused without waiting for data. The fragments hold 0xfffff + 2
    // bytes, the same total, though each is within the limit. Lengths must use their shortest
    // form, and the close codes are two bytes, high byte first: 0x03 0xed is 1005 and 0x07 0xd0 is
    // 2000.
    const Case cases[] = {
        {"reserved bit", false, bytes({0xc1, 0x00})},
        {"unknown opcode", false, bytes({0x83, 0x00})},
        {"masked frame to a client", false, bytes({0x81, 0x80, 1, 2, 3, 4})},
        {"unmasked frame to a server", true, bytes({0x81, 0x00})},
        {"long control frame", false, bytes({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'p')},
        {"split control frame", false, bytes({0x09, 0x00})},
        {"continuation with nothing to continue", false, bytes({0x80, 0x00})},
        {"message inside a message", false, bytes({0x01, 0x01, 'a', 0x81, 0x01, 'b'})},
        {"message too long", false, bytes({0x81, 0x7f, 0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}), mb::ws::CLOSE_TOO_BIG},
        // A wake-up is one row: a message past 1 MB is refused before any of it is held.
        {"message past 1 MB", false, bytes({0x81, 0x7f, 0, 0, 0, 0, 0, 0x10, 0x00, 0x01}), mb::ws::CLOSE_TOO_BIG},
        {"fragments past 1 MB", false,
         bytes({0x01, 0x7f, 0, 0, 0, 0, 0, 0x0f, 0xff, 0xff}) + std::string(0xfffff, 'a') + bytes({0x80, 0x02, 'b', 'c'}),
         mb::ws::CLOSE_TOO_BIG},
        {"text that is not UTF-8", false, bytes({0x81, 0x02, 0xc3, 0x28}), mb::ws::CLOSE_BAD_DATA},
        {"text ending in half a character", false, bytes({0x81, 0x02, 'a', 0xe1}), mb::ws::CLOSE_BAD_DATA},
        {"text with an encoded surrogate", false, bytes({0x81, 0x03, 0xed, 0xa0, 0x80}), mb::ws::CLOSE_BAD_DATA},
        {"16-bit length for a short frame", false, bytes({0x82, 0x7e, 0x00, 0x05}) + "hello"},
        {"64-bit length for a 16-bit frame", false, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x01, 0x00}) + long256},
        {"64-bit length with its top bit", false, bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0x01, 'x'})},
        {"close with half a code", false, bytes({0x88, 0x01, 0x03})},
        {"close with 1005, never sent", false, bytes({0x88, 0x02, 0x03, 0xed})},
        {"close with reserved 1004", false, bytes({0x88, 0x02, 0x03, 0xec})},
        {"close with 999", false, bytes({0x88, 0x02, 0x03, 0xe7})},
        {"close with unassigned 2000", false, bytes({0x88, 0x02, 0x07, 0xd0})},
        {"close with a reason that is not UTF-8", false, bytes({0x88, 0x04, 0x03, 0xe8, 0xff, 'x'}), mb::ws::CLOSE_BAD_DATA},
    };
    for (const auto& c : cases) {
        mb::ws::Reader r(c.masked);
        r.feed(c.wire);
        try {
            // Reads until the reader throws or has nothing to give. A reader that merely waited
            // for more bytes would leave the loop and be reported as a failure.
            while (r.next()) {
            }
            ADD_FAILURE() << c.name << " was read";
        } catch (const mb::ws::ProtocolError& e) {
            EXPECT_EQ(e.code, c.code) << c.name;
        }
    }
}

TEST(WebsocketFrames, CloseCodesGoOnTheWireAndReadBack) {
    EXPECT_EQ(mb::ws::close_payload(std::nullopt), "");
    // The code goes high byte first: 1009 is 3 * 256 + 0xf1. Without a code the payload is empty,
    // and it reads back as no code, not as zero.
    EXPECT_EQ(mb::ws::close_payload(1009), bytes({0x03, 0xf1}));
    EXPECT_EQ(mb::ws::close_code(""), std::nullopt);
    // Protocol codes and both ends of the 3000 to 4999 range left to libraries and applications.
    // The reason appended after the two code bytes, with a character outside ASCII, must not
    // disturb the code.
    for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999})
        EXPECT_EQ(mb::ws::close_code(mb::ws::close_payload(code) + "bye ő"), code) << code;
}

}  // namespace
