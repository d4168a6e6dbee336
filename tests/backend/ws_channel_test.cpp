// A websocket channel against a peer that misbehaves on a real loopback socket: one that floods pings and
// does not read, one that breaks the protocol, one that stops reading what we send.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "backend/ws_socket.hpp"

namespace {

using namespace std::chrono_literals;
using mb::ws::Op;

// A connected pair: our channel as the client on one end, a raw socket as the peer on the other.
struct Pair {
    asio::io_context io;
    std::shared_ptr<mb::ws::Socket> ours = std::make_shared<mb::ws::Socket>(io, nullptr);
    asio::ip::tcp::socket peer{io};
    std::shared_ptr<mb::ws::Channel> channel;
    std::vector<std::string> texts;
    std::optional<std::string> ended;

    Pair() {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        ours->tcp().connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        channel = std::make_shared<mb::ws::Channel>(ours, true, "");
        channel->start([this](std::string t) { texts.push_back(std::move(t)); },
                       [this](const std::string& why) { ended = why; });
    }
    // Runs the channel's side until `done` or the time is up.
    template <class F>
    bool run_until(F done, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) io.run_for(10ms);
        return done();
    }
    // Reads every frame the peer has been sent, until the channel's side closes or nothing comes for a while.
    std::vector<mb::ws::Message> peer_reads(bool* closed = nullptr) {
        mb::ws::Reader reader(true);
        std::vector<mb::ws::Message> got;
        peer.non_blocking(true);
        auto quiet_since = std::chrono::steady_clock::now();
        char buf[65536];
        while (std::chrono::steady_clock::now() - quiet_since < 1500ms) {
            io.run_for(5ms);
            std::error_code ec;
            const std::size_t n = peer.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) continue;
            if (ec) {
                if (closed) *closed = true;
                break;
            }
            quiet_since = std::chrono::steady_clock::now();
            reader.feed(std::string_view(buf, n));
            while (auto m = reader.next()) got.push_back(*m);
        }
        return got;
    }
};

std::string ping(int n) {
    std::string payload = std::to_string(n);
    payload.resize(125, '.');
    return mb::ws::frame(Op::ping, payload, false);
}

TEST(WebsocketChannel, APingFloodFromAPeerThatDoesNotReadHoldsOneAnswer) {
    Pair p;
    // Twelve megabytes of pings, far past what the sockets' buffers hold, while the peer reads nothing.
    constexpr int pings = 100000;
    std::string flood;
    for (int i = 0; i < pings; ++i) flood += ping(i);
    p.peer.non_blocking(true);
    std::size_t sent = 0;
    while (sent < flood.size()) {
        std::error_code ec;
        sent += p.peer.write_some(asio::buffer(flood.data() + sent, flood.size() - sent), ec);
        ASSERT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
        p.io.run_for(1ms);
    }
    p.io.run_for(50ms);
    EXPECT_FALSE(p.ended) << *p.ended;
    const auto got = p.peer_reads();
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), static_cast<std::size_t>(pings / 10)) << "answers are not coalesced";
    for (const auto& m : got) EXPECT_EQ(m.op, Op::pong);
    // The last answer is the one to the last ping.
    EXPECT_EQ(got.back().data.substr(0, 5), std::to_string(pings - 1));
}

TEST(WebsocketChannel, ABrokenRuleIsAnsweredWithItsCloseCodeAndTheSocketCloses) {
    struct Case {
        const char* name;
        std::string wire;
        std::optional<std::uint16_t> code;
        std::string why;
    } cases[] = {
        {"text not UTF-8", mb::ws::frame(Op::text, "\xc3\x28", false), mb::ws::CLOSE_BAD_DATA,
         "a websocket text message is not UTF-8"},
        {"reserved bit", std::string("\xc1\x00", 2), mb::ws::CLOSE_PROTOCOL, "a websocket frame uses reserved bits"},
        {"peer's close comes back", mb::ws::frame(Op::close, mb::ws::close_payload(4001) + "bye", false), 4001,
         "the other end closed the websocket"},
        {"empty close comes back empty", mb::ws::frame(Op::close, "", false), std::nullopt,
         "the other end closed the websocket"},
    };
    for (const auto& c : cases) {
        Pair p;
        asio::write(p.peer, asio::buffer(mb::ws::frame(Op::text, "before", false) + c.wire));
        ASSERT_TRUE(p.run_until([&] { return p.ended.has_value(); })) << c.name;
        EXPECT_EQ(p.texts, std::vector<std::string>{"before"}) << c.name;
        EXPECT_EQ(*p.ended, c.why) << c.name;
        bool closed = false;
        const auto got = p.peer_reads(&closed);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].op, Op::close) << c.name;
        EXPECT_EQ(mb::ws::close_code(got[0].data), c.code) << c.name;
        EXPECT_TRUE(closed) << c.name << ": the socket stays open";
    }
}

TEST(WebsocketChannel, APeerThatStopsReadingIsDropped) {
    Pair p;
    const std::string message(1000, 'm');
    for (int i = 0; i < 50000 && !p.ended; ++i) {
        p.channel->send(message);
        if (i % 100 == 0) p.io.poll();
    }
    ASSERT_TRUE(p.ended) << "50 MB waited to go out";
    EXPECT_EQ(*p.ended, "the other end stopped reading");
    EXPECT_TRUE(p.channel->closed());
}

}  // namespace
