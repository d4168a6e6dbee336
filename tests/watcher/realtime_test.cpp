// Realtime wake-ups: the address and the join, the listener against the test service over ws:// and
// wss://, and the real watcher printing a bill as soon as its change is announced.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/realtime.hpp"
#include "core/name_lookup.hpp"
#include "core/platform.hpp"
#include "paper_read.hpp"
#include "temp_dir.hpp"
#include "watcher/journal.hpp"
#include "watcher/presence.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "realtime_server.hpp"
#include "restaurant.hpp"
#include "watcher/printer_worker.hpp"

using mb::Json;
using namespace std::chrono_literals;

namespace {

TEST(RealtimeAddress, FollowsTheBackendUrl) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"https://abc.supabase.co", "k", "wss://abc.supabase.co/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
        {"https://abc.supabase.co/", "k", "wss://abc.supabase.co/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
        {"http://127.0.0.1:8000", "a.b-c_d", "ws://127.0.0.1:8000/realtime/v1/websocket?apikey=a.b-c_d&vsn=1.0.0"},
        // A key is data in the query, never more of the query.
        {"https://x.io", "k&vsn=9#", "wss://x.io/realtime/v1/websocket?apikey=k%26vsn%3D9%23&vsn=1.0.0"},
        // Read as the REST reads read them: blanks around, any case of scheme, an IPv6 literal.
        {" HTTP://X.io/ ", " k \t", "ws://X.io/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
        {"Https://x.io", "k", "wss://x.io/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
        {"http://[::1]:8080", "k", "ws://[::1]:8080/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
    };
    for (const auto& [base, key, want] : cases) EXPECT_EQ(mb::realtime_url(base, key), want) << base;
    // What the REST reads refuse, Realtime refuses too: the address is read one way.
    for (const char* bad : {"", "ftp://x.io", "abc.supabase.co", "https://", "http://u:p@x.io:8000", "http://x.io:"})
        EXPECT_THROW(mb::realtime_url(bad, "k"), std::exception) << bad;

    struct Parsed {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
    };
    for (const auto& p : {Parsed{"ws://[::1]:8080/realtime", false, "::1", "8080", "[::1]:8080"},
                          Parsed{"wss://[::1]/x", true, "::1", "443", "[::1]"},
                          Parsed{"ws://127.0.0.1:9/x", false, "127.0.0.1", "9", "127.0.0.1:9"},
                          Parsed{"wss://a.io/x", true, "a.io", "443", "a.io"},
                          Parsed{"wss://a.io:443/x", true, "a.io", "443", "a.io"}}) {
        const mb::WsUrl u = mb::parse_ws_url(p.url);
        EXPECT_EQ(u.tls, p.tls) << p.url;
        EXPECT_EQ(u.host, p.host) << p.url;
        EXPECT_EQ(u.port, p.port) << p.url;
        EXPECT_EQ(u.host_header, p.host_header) << p.url;
    }
    for (const char* bad : {"ws://u@x.io/", "ws://x.io:/", "ws://[::1/", "ws:///x"})
        EXPECT_THROW(mb::parse_ws_url(bad), std::invalid_argument) << bad;
}

// A value that holds PostgREST's reserved characters cannot add or change a condition.
TEST(RealtimeAddress, FilterValuesAreQuotedWhereTheyWouldChangeTheFilter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"V1", "V1"},
        {"3f2a-uuid-like.1", "3f2a-uuid-like.1"},
        {"SF1,vendor_id=eq.OTHER", "\"SF1,vendor_id=eq.OTHER\""},
        {"a(b)", "\"a(b)\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {" padded ", "\" padded \""},
        {"", "\"\""},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(mb::filter_value(value), want) << value;
        const Json j = mb::realtime_join("realtime:t", "storefront_id", value, "key", "1");
        EXPECT_EQ(j["payload"]["config"]["postgres_changes"][0]["filter"], "storefront_id=eq." + want);
    }
}

TEST(RealtimeAddress, JoinAsksForOrderChangesOfTheTargetOnly) {
    const Json j = mb::realtime_join("realtime:t", "vendor_id", "V1", "key", "3");
    EXPECT_EQ(j["event"], "phx_join");
    EXPECT_EQ(j["ref"], "3");
    EXPECT_EQ(j["payload"]["access_token"], "key");
    const Json& changes = j["payload"]["config"]["postgres_changes"];
    ASSERT_EQ(changes.size(), 2u);
    for (const Json& c : changes) {
        EXPECT_EQ(c["table"], "orders");
        EXPECT_EQ(c["schema"], "public");
        EXPECT_EQ(c["filter"], "vendor_id=eq.V1");
    }
    EXPECT_EQ(changes[0]["event"], "INSERT");
    EXPECT_EQ(changes[1]["event"], "UPDATE");
}

// What the listener reported, for a test to wait on.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> modes;  // "on" or "off: reason"
    int wakes = 0;

    mb::RealtimeListener::OnWake on_wake() {
        return [this](const mb::Json&) {
            std::lock_guard lk(mu);
            ++wakes;
            cv.notify_all();
        };
    }
    mb::RealtimeListener::OnMode on_mode() {
        return [this](bool on, const std::string& reason) {
            std::lock_guard lk(mu);
            modes.push_back(on ? "on" : "off: " + reason);
            cv.notify_all();
        };
    }
    std::vector<std::string> wait_modes(std::size_t n) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 20s, [&] { return modes.size() >= n; });
        return modes;
    }
};

// Over TLS the certificate and the host name are both checked.
TEST(RealtimeListener, SecureSocketChecksTheCertificateAndTheHostName) {
    mbtest::RealtimeServer server(/*tls=*/true);
    ::setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
    {
        Reports r;
        mb::RealtimeListener l(server.url("localhost"), "test-key", "storefront_id", "SF1", {}, r.on_wake(), r.on_mode());
        l.start();
        EXPECT_EQ(r.wait_modes(1), std::vector<std::string>{"on"});
        EXPECT_EQ(server.wait_confirmed(1), 1);
    }
    {
        Reports r;  // the certificate names localhost, not this address
        mb::RealtimeListener l(server.url("127.0.0.1"), "test-key", "storefront_id", "SF1", {}, r.on_wake(), r.on_mode());
        l.start();
        const auto modes = r.wait_modes(1);
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_NE(modes[0].find("certificate verify failed"), std::string::npos) << modes[0];
    }
    ::unsetenv("SSL_CERT_FILE");
    {
        Reports r;  // and a certificate nobody vouches for is refused
        mb::RealtimeListener l(server.url("localhost"), "test-key", "storefront_id", "SF1", {}, r.on_wake(), r.on_mode());
        l.start();
        const auto modes = r.wait_modes(1);
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_NE(modes[0].find("certificate verify failed"), std::string::npos) << modes[0];
    }
    EXPECT_EQ(server.wait_confirmed(1, 0ms), 1);
    ASSERT_FALSE(server.handshake_targets().empty());
    EXPECT_EQ(server.handshake_targets()[0], "/realtime/v1/websocket?apikey=test-key&vsn=1.0.0");
}

// A lookup that hangs holds neither the connect limit nor a stop.
TEST(RealtimeListener, ASlowNameLookupHoldsNeitherTheConnectLimitNorAStop) {
    mb::set_name_lookup_for_tests([](const std::string&, const std::string&) {
        std::this_thread::sleep_for(4s);
        return mb::LookupResult{{"127.0.0.1"}, {}};
    });
    mb::RealtimeOptions o;
    o.connect_timeout = 300ms;
    Reports r;
    auto l = std::make_unique<mb::RealtimeListener>("ws://slow.example:1/realtime/v1/websocket", "k", "storefront_id",
                                                    "SF1", o, r.on_wake(), r.on_mode());
    l->start();
    const auto modes = r.wait_modes(1);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0], "off: the Realtime service did not answer in time");
    const auto began = std::chrono::steady_clock::now();
    l.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the stop waited for the lookup";
    mb::set_name_lookup_for_tests({});
}

// Heartbeats that are answered keep the socket: it is never called silent.
TEST(RealtimeListener, AnsweredHeartbeatsKeepTheSocket) {
    mbtest::RealtimeServer server;
    mb::RealtimeOptions o;
    o.heartbeat = 100ms;
    Reports r;
    mb::RealtimeListener l(server.url(), "test-key", "storefront_id", "SF1", o, r.on_wake(), r.on_mode());
    l.start();
    ASSERT_EQ(r.wait_modes(1), std::vector<std::string>{"on"});
    std::this_thread::sleep_for(800ms);
    EXPECT_GE(server.heartbeats(), 4);
    EXPECT_EQ(r.wait_modes(1), std::vector<std::string>{"on"});
    EXPECT_EQ(server.connections(), 1);
}

// A subscription that lasted starts the reconnect waits afresh: each of three drops is followed by the
// first, short wait, not a growing one.
TEST(RealtimeListener, ALastingSubscriptionStartsTheWaitsAfresh) {
    mbtest::RealtimeServer server;
    mb::RealtimeOptions o;
    o.reconnect = {100ms, 3s};
    o.lasting = 0ms;
    Reports r;
    mb::RealtimeListener l(server.url(), "test-key", "storefront_id", "SF1", o, r.on_wake(), r.on_mode());
    l.start();
    ASSERT_EQ(server.wait_confirmed(1), 1);
    for (int drop = 1; drop <= 3; ++drop) {
        SCOPED_TRACE(drop);
        // Dropped once the listener has the confirmation (its wake-up), not only once the service sent it.
        {
            std::unique_lock lk(r.mu);
            ASSERT_TRUE(r.cv.wait_for(lk, 5s, [&] { return r.wakes >= drop; }));
        }
        server.drop_all();
        EXPECT_EQ(server.wait_confirmed(drop + 1, 2s), drop + 1);
    }
}

// A server that closes every channel as it is joined: the rejoins wait as reconnects do, and the
// confirmation limit counts from the first join, so the listener gives up on it in time.
TEST(RealtimeListener, RejoinsBackOffAndTheConfirmationLimitSpansThem) {
    mbtest::RealtimeServer server;
    server.set_answer(mbtest::RealtimeServer::Answer::close_join);
    mb::RealtimeOptions o;
    o.reconnect = {100ms, 200ms, 400ms};
    o.confirm_timeout = 1500ms;
    o.resubscribe = 60s;
    Reports r;
    mb::RealtimeListener l(server.url(), "test-key", "storefront_id", "SF1", o, r.on_wake(), r.on_mode());
    l.start();
    const auto modes = r.wait_modes(1);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0], "off: the backend did not confirm the Realtime subscription within 1.5 s");
    // 0, 0.1, 0.3, 0.7, 1.1 s: a handful, not thousands.
    EXPECT_GE(server.joins().size(), 3u);
    EXPECT_LE(server.joins().size(), 6u);
}

// Why wake-ups are off is said again when the reason changes, and a `system` error other than "not
// enabled" is said as the server said it.
TEST(RealtimeListener, ANewReasonIsSaidAndOnlyNotEnabledGetsTheAdvice) {
    mbtest::RealtimeServer server;
    server.set_answer(mbtest::RealtimeServer::Answer::refuse_handshake);
    mb::RealtimeOptions o;
    o.resubscribe = 100ms;
    Reports r;
    mb::RealtimeListener l(server.url(), "test-key", "storefront_id", "SF1", o, r.on_wake(), r.on_mode());
    l.start();
    ASSERT_EQ(r.wait_modes(1).size(), 1u);
    server.set_answer(mbtest::RealtimeServer::Answer::not_enabled);
    auto modes = r.wait_modes(2);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0], "off: the backend refused the Realtime connection (HTTP 403)");
    EXPECT_NE(modes[1].find("alter publication supabase_realtime"), std::string::npos) << modes[1];
    server.set_answer(mbtest::RealtimeServer::Answer::system_error);
    modes = r.wait_modes(3);
    ASSERT_EQ(modes.size(), 3u);
    EXPECT_EQ(modes[2], "off: the backend could not start the Realtime subscription (Too many database connections)");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(r.wait_modes(3).size(), 3u) << "the same reason again says nothing";
}

// A socket dropped right after each confirmation: one on/off pair is said, the reconnects keep backing
// off (a confirmation that did not last does not start them afresh).
TEST(RealtimeListener, AFlappingSocketSaysOnePairAndBacksOff) {
    mbtest::RealtimeServer server;
    server.set_answer(mbtest::RealtimeServer::Answer::drop_after_confirm);
    mb::RealtimeOptions o;
    o.reconnect = {50ms, 100ms, 200ms, 2s};
    Reports r;
    mb::RealtimeListener l(server.url(), "test-key", "storefront_id", "SF1", o, r.on_wake(), r.on_mode());
    l.start();
    ASSERT_GE(server.wait_confirmed(3, 5s), 3);
    std::this_thread::sleep_for(1500ms);
    const auto modes = r.wait_modes(2);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0], "on");
    EXPECT_EQ(modes[1].rfind("off: the Realtime connection was lost", 0), 0u) << modes[1];
    EXPECT_LE(server.connections(), 6) << "50, 100, 200 ms, then every 2 s";
}

// The real watcher, a bill in the test backend, a loopback printer, and a poll too slow to matter.
class Wakeups : public ::testing::Test {
protected:
    mbtest::PostgrestServer backend;
    mbtest::RealtimeServer realtime;
    mbtest::JobListener printer;
    std::shared_ptr<mb::Settings> cfg;
    std::shared_ptr<mb::LogQueue> log = std::make_shared<mb::LogQueue>();
    std::shared_ptr<mb::PrinterWorker> worker;
    std::vector<std::string> lines;
    mb::WorkerOptions opt;

    void SetUp() override {
        backend.load(mbtest::restaurant_tables());
        cfg = mbtest::restaurant_settings(backend);
        mbtest::print_to_loopback(*cfg, printer.port());
        cfg->set("poll_seconds", 30);
        opt.realtime = true;
        opt.realtime_url = realtime.url();
        opt.realtime_options.resubscribe = 300ms;
        opt.realtime_options.reconnect = {100ms, 200ms};
    }
    void TearDown() override {
        if (worker) {
            worker->stop();
            EXPECT_TRUE(worker->wait_ended(20s));
        }
    }
    void start() {
        worker = mb::PrinterWorker::create(cfg, log, {}, opt);
        worker->start();
        ASSERT_TRUE(wait_line("🔄 Polling every 30s for new bills…"));
    }
    // Reads the log until a line starts with `prefix`, at most `limit`.
    bool wait_line(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        while (std::chrono::steady_clock::now() < end) {
            if (auto r = log->get_for(50ms)) {
                lines.push_back(r->line.substr(11));
                if (lines.back().rfind(prefix, 0) == 0) return true;
            }
        }
        return false;
    }
    // Until the watcher has asked for the orders `n` times in all.
    bool wait_polls(std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            const auto r = backend.requests();
            // Polls read twenty bills; the start reads the newest one.
            if (static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [](auto& q) {
                    return q.rfind("orders?", 0) == 0 && q.find("limit=20") != std::string::npos;
                })) >= n)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int count(const std::string& prefix) {
        while (auto r = log->get_for(0ms)) lines.push_back(r->line.substr(11));
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    Json bill(const std::string& id, const std::string& storefront = "SF1") {
        Json order = mbtest::restaurant_order("O1", mbtest::iso_utc());
        order["id"] = id;
        order["storefront_id"] = storefront;
        backend.insert("orders", order);
        return order;
    }
};

const std::string ON = "⚡ Instant printing on";
const std::string OFF = "⏱ Instant printing off";

TEST_F(Wakeups, ABillPrintsAsSoonAsItsChangeIsAnnouncedAndOnlyOnce) {
    start();
    ASSERT_TRUE(wait_line(ON));
    ASSERT_EQ(realtime.wait_confirmed(1), 1);
    ASSERT_TRUE(wait_polls(2));
    const Json join = realtime.joins().at(0);
    EXPECT_EQ(join["config"]["postgres_changes"][0]["filter"], "storefront_id=eq.SF1");

    // Another storefront's change wakes the loop, and its poll finds nothing to print.
    const Json other = bill("X1", "SF2");
    realtime.send_change(other);
    EXPECT_TRUE(printer.wait_jobs(1, 1500ms).empty());

    // A burst of events for one bill: printed once, long before the 30 s poll.
    const Json order = bill("O1");
    for (int i = 0; i < 20; ++i) realtime.send_change(order);
    EXPECT_EQ(printer.wait_jobs(3, 10s).size(), 3u) << "the receipt and two tickets";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(printer.jobs().size(), 3u) << "printed twice";
    EXPECT_EQ(count("📥 [QUEUED] Order #O1"), 1);
    EXPECT_EQ(count(ON), 1);
    EXPECT_EQ(count(OFF), 0);
}

// Requests since the counters were reset that were not the watcher's polls.
std::map<std::string, int> reads_of(const mbtest::PostgrestServer& backend) {
    std::map<std::string, int> n;
    for (const auto& r : backend.requests())
        if (r.rfind("orders?", 0) != 0) ++n[r];
    return n;
}

TEST_F(Wakeups, AnAnnouncedBillIsReadWithItsPollInOneRoundTripAndPrintsOnce) {
    backend.set_delay(200ms);  // long enough for reads issued together to be seen together
    start();
    ASSERT_TRUE(wait_line(ON));
    ASSERT_TRUE(wait_polls(2));
    std::this_thread::sleep_for(500ms);
    backend.reset_counters();

    const Json order = bill("O1");
    for (int i = 0; i < 5; ++i) realtime.send_change(order);  // a burst for one bill
    EXPECT_EQ(printer.wait_jobs(3, 10s).size(), 3u) << "the receipt and two tickets";
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(printer.jobs().size(), 3u) << "printed twice";
    EXPECT_EQ(count("📥 [QUEUED] Order #O1"), 1);

    // Each of the order's reads was made once, and the dispatch used those answers.
    const auto reads = reads_of(backend);
    EXPECT_EQ(backend.request_count("order_items"), 1u);
    int total = 0;
    for (const auto& [path, n] : reads) {
        EXPECT_EQ(n, 1) << path;
        total += n;
    }
    EXPECT_GE(total, 6);
    // The poll that confirmed the bill and all of its reads were answered at the same moment.
    EXPECT_EQ(backend.max_in_flight(), static_cast<std::size_t>(total) + 1);
}

TEST_F(Wakeups, AnAnnouncementThePollDoesNotConfirmPrintsNothingAndItsReadsAreDropped) {
    start();
    ASSERT_TRUE(wait_line(ON));
    ASSERT_TRUE(wait_polls(2));
    std::this_thread::sleep_for(300ms);
    backend.reset_counters();

    // Announced with a bill stamp, but the backend's row has none (or the event lied): nothing prints.
    Json ghost = mbtest::restaurant_order("G1", mbtest::iso_utc());
    realtime.send_change(ghost);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (backend.request_count("order_items") < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(backend.request_count("order_items"), 1u) << "the early read";
    EXPECT_TRUE(printer.wait_jobs(1, 1500ms).empty());
    EXPECT_EQ(count("📥 [QUEUED] Order #G1"), 0);
    EXPECT_EQ(backend.request_count("vendors"), 1u);

    // The next bill reads the vendor afresh: nothing of the dropped reads is used.
    const Json order = bill("O1");
    realtime.send_change(order);
    EXPECT_EQ(printer.wait_jobs(3, 10s).size(), 3u);
    EXPECT_EQ(backend.request_count("vendors"), 2u);
    EXPECT_EQ(backend.request_count("order_items"), 2u);
}

// A bill settled before this start cannot print on an announcement: none of its reads is made early.
TEST_F(Wakeups, AnAnnouncementOfABillFromBeforeTheStartReadsNothingEarly) {
    start();
    ASSERT_TRUE(wait_line(ON));
    ASSERT_TRUE(wait_polls(2));
    backend.reset_counters();
    realtime.send_change(mbtest::restaurant_order("OLD", mbtest::iso_utc(std::chrono::system_clock::now() - 2h)));
    ASSERT_TRUE(wait_polls(1)) << "the announcement wakes a poll";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.request_count("order_items"), 0u);
    EXPECT_EQ(backend.request_count("vendors"), 0u);
}

TEST_F(Wakeups, ADroppedSocketRejoinsAndTheRejoinsPollPrintsWhatWasMissed) {
    opt.realtime_options.reconnect = {1s};
    opt.realtime_options.lasting = 0ms;  // the subscription counts as one that lasted
    start();
    ASSERT_EQ(realtime.wait_confirmed(1), 1);
    ASSERT_TRUE(wait_polls(2)) << "the first poll, and the one after the subscription";
    realtime.drop_all();
    ASSERT_TRUE(wait_line(OFF + ": the Realtime connection was lost"));
    ASSERT_TRUE(wait_polls(3)) << "the poll the line came with";
    bill("O1");  // settled while the socket was down: no event will ever tell of it
    ASSERT_EQ(realtime.wait_confirmed(2), 2);
    EXPECT_EQ(printer.wait_jobs(3, 10s).size(), 3u) << "printed by the poll after the rejoin, not the 30 s one";
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (count(ON) < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(ON), 2) << "on, off once, on again";
    EXPECT_EQ(count(OFF), 1);
}

TEST_F(Wakeups, ASilentSocketIsNoticedByTheHeartbeat) {
    opt.realtime_options.heartbeat = 200ms;
    start();
    ASSERT_EQ(realtime.wait_confirmed(1), 1);
    realtime.set_silent(true);
    ASSERT_TRUE(wait_line(OFF + ": the Realtime connection went silent (a heartbeat was not answered); reconnecting."));
    realtime.set_silent(false);
    EXPECT_GE(realtime.wait_confirmed(2), 2);
    EXPECT_TRUE(wait_line(ON));
    EXPECT_GE(realtime.heartbeats(), 1);
}

// When the backend will not give wake-ups, one line says why and polling goes on unchanged.
struct Refusal {
    mbtest::RealtimeServer::Answer answer;
    std::string line;
};

class WakeupsRefused : public Wakeups, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WakeupsRefused, OneLineSaysWhyAndTryingAgainSaysNothingMore) {
    realtime.set_answer(GetParam().answer);
    opt.realtime_options.confirm_timeout = 500ms;
    start();
    ASSERT_TRUE(wait_line(OFF)) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), OFF + ": " + GetParam().line + ". Bills print at each poll.");
    // It tries again now and then (here every 0.3 s) without another line.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (realtime.connections() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_GE(realtime.connections(), 4);
    EXPECT_EQ(count(OFF), 1);
    EXPECT_EQ(count(ON), 0);
    // Polling still prints.
    EXPECT_TRUE(count("⚠️ Poll error") == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WakeupsRefused,
    ::testing::Values(
        Refusal{mbtest::RealtimeServer::Answer::not_enabled,
                "the orders table is not enabled for Realtime on the backend. Its owner must add it to the "
                "publication (alter publication supabase_realtime add table public.orders) and let this key read the "
                "orders (a select policy)"},
        Refusal{mbtest::RealtimeServer::Answer::refuse_handshake, "the backend refused the Realtime connection (HTTP 403)"},
        Refusal{mbtest::RealtimeServer::Answer::refuse_join, "the backend refused the Realtime subscription (Invalid JWT)"},
        Refusal{mbtest::RealtimeServer::Answer::no_confirmation,
                "the backend did not confirm the Realtime subscription within 0.5 s"}));

TEST_F(Wakeups, TheSettingTurnsThemOffAndTheLoopIsThePollingOneAlone) {
    cfg->set("realtime", false);
    start();
    ASSERT_TRUE(wait_polls(1));
    bill("O1");
    realtime.send_change(Json{{"id", "O1"}});
    EXPECT_TRUE(printer.wait_jobs(1, 1500ms).empty()) << "nothing wakes the loop";
    EXPECT_EQ(realtime.connections(), 0);
    EXPECT_EQ(count(ON) + count(OFF), 0);
}

}  // namespace

namespace {

// -- Who else listens: the channel's presences.

Json meta(const std::string& ref, const std::string& computer, bool prints, const std::string& since = "2027-01-04T09:12:00Z") {
    return Json{{"phx_ref", ref}, {"computer", computer}, {"user", "pos"}, {"settings", "/home/pos/a.json"},
                {"version", "1.0"}, {"since", since}, {"prints", prints}};
}
Json entry(std::initializer_list<Json> metas) {
    Json list = Json::array();
    for (const Json& m : metas) list.push_back(m);
    return Json{{"metas", list}};
}

TEST(Presences, TheBookFollowsTheStateAndItsDiffs) {
    mb::PresenceBook book;
    book.apply(Json{{"joins", {{"A", entry({meta("1", "TILL-1", true)})}}}});
    EXPECT_FALSE(book.known()) << "a diff before the state it changes says too little";
    EXPECT_TRUE(book.agents("").empty());

    book.reset(Json{{"A", entry({meta("1", "TILL-1", true)})}});
    ASSERT_TRUE(book.known());
    book.apply(Json{{"joins", {{"B", entry({meta("2", "TILL-2", false, "2027-01-04T09:00:00Z")})}}}, {"leaves", Json::object()}});
    auto agents = book.agents("B");
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].computer, "TILL-2") << "the earliest first";
    EXPECT_TRUE(agents[0].self);
    EXPECT_FALSE(agents[1].self);
    EXPECT_TRUE(agents[1].prints);

    // An update is a join of the new meta and a leave of the old one, in either order.
    book.apply(Json{{"leaves", {{"A", entry({meta("1", "TILL-1", true)})}}}, {"joins", {{"A", entry({meta("3", "TILL-1", false)})}}}});
    agents = book.agents("B");
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_FALSE(agents[1].prints);
    // A leave of a ref it does not hold changes nothing; the one it holds goes.
    book.apply(Json{{"leaves", {{"A", entry({meta("1", "TILL-1", true)})}}}});
    EXPECT_EQ(book.agents("B").size(), 2u);
    book.apply(Json{{"leaves", {{"A", entry({meta("3", "TILL-1", false)})}}}});
    ASSERT_EQ(book.agents("B").size(), 1u);

    // What the service sends is outside text, and bounded.
    Json many = Json::object();
    for (int i = 0; i < 100; ++i) many["K" + std::to_string(i)] = entry({meta(std::to_string(i), "T\x1b[2J", true)});
    book.reset(many);
    agents = book.agents("");
    EXPECT_EQ(agents.size(), mb::PresenceBook::MAX_KEYS);
    EXPECT_EQ(agents[0].computer.find('\x1b'), std::string::npos);
    for (const Json& odd : {Json(), Json::array(), Json{{"A", 5}}, Json{{"A", {{"metas", "x"}}}}}) {
        book.reset(odd);
        EXPECT_TRUE(book.agents("").empty()) << odd.dump();
    }
    book.lose();
    EXPECT_FALSE(book.known());
}

TEST(Presences, TheAgentThatBeganFirstPrints) {
    auto agent = [](const std::string& key, bool prints, std::optional<int> minute) {
        mb::ListeningAgent a;
        a.key = key;
        a.prints = prints;
        if (minute) a.since = mb::UtcTime{} + std::chrono::minutes(*minute);
        return a;
    };
    struct Case {
        const char* name;
        std::vector<mb::ListeningAgent> others;
        mb::ListeningAgent me;
        std::optional<std::string> ahead;
    };
    const std::vector<Case> cases = {
        {"alone", {}, agent("M", true, 5), std::nullopt},
        {"another stands by", {agent("A", false, 1)}, agent("M", true, 5), std::nullopt},
        {"another prints, began earlier", {agent("A", true, 1)}, agent("M", true, 5), "A"},
        {"another prints, began later", {agent("A", true, 9)}, agent("M", true, 5), std::nullopt},
        {"the same moment: the smaller key", {agent("A", true, 5)}, agent("M", true, 5), "A"},
        {"the same moment, a larger key", {agent("Z", true, 5)}, agent("M", true, 5), std::nullopt},
        {"no time of its own: later than any", {agent("A", true, 9)}, agent("M", true, std::nullopt), "A"},
        {"standing by, any that prints", {agent("A", false, 1), agent("B", true, 9)}, agent("M", false, 5), "B"},
        {"itself is no other", {agent("M", true, 1)}, agent("M", true, 5), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto ahead = mb::printing_ahead(c.others, c.me);
        EXPECT_EQ(ahead ? std::optional<std::string>(ahead->key) : std::nullopt, c.ahead) << c.name;
    }
}

// What the listener was told of the channel's presences.
struct Presences {
    std::mutex mu;
    std::condition_variable cv;
    mb::PresenceBook book;
    mb::RealtimeListener::OnPresence on_presence() {
        return [this](const std::string& event, const Json& payload) {
            std::lock_guard lk(mu);
            if (event == "presence_state") book.reset(payload);
            else if (event == "presence_diff") book.apply(payload);
            else book.lose();
            cv.notify_all();
        };
    }
    std::vector<mb::ListeningAgent> wait(std::function<bool(const std::vector<mb::ListeningAgent>&)> until) {
        std::unique_lock lk(mu);
        std::vector<mb::ListeningAgent> now;
        cv.wait_for(lk, 10s, [&] { return until(now = book.agents("")); });
        return now;
    }
};

// Two clients of one channel see each other's presence, an update of it, and its end with the socket.
TEST(RealtimeListener, ClientsOfAChannelSeeEachOthersPresence) {
    mbtest::RealtimeServer server;
    Reports r1, r2;
    Presences p1, p2;
    mb::RealtimeListener a(server.url(), "test-key", "storefront_id", "SF1", {}, r1.on_wake(), r1.on_mode());
    a.on_presence(p1.on_presence());
    mb::ListeningAgent me;
    me.computer = "TILL-1";
    me.prints = true;
    a.track("KA", mb::presence_meta(me));
    a.start();
    ASSERT_EQ(r1.wait_modes(1), std::vector<std::string>{"on"});
    auto b = std::make_unique<mb::RealtimeListener>(server.url(), "test-key", "storefront_id", "SF1", mb::RealtimeOptions{},
                                                    r2.on_wake(), r2.on_mode());
    b->on_presence(p2.on_presence());
    me.computer = "TILL-2";
    me.prints = false;
    b->track("KB", mb::presence_meta(me));
    b->start();
    // The later one hears of the first in the state at its join; the first of the later one in a diff.
    auto seen = p2.wait([](auto& v) { return v.size() == 2; });
    ASSERT_EQ(seen.size(), 2u);
    seen = p1.wait([](auto& v) { return v.size() == 2; });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(server.joins().back()["config"]["presence"]["key"], "KB");

    me.prints = true;
    b->track("KB", mb::presence_meta(me));
    seen = p1.wait([](auto& v) { return v.size() == 2 && v[0].prints && v[1].prints; });
    EXPECT_TRUE(seen.size() == 2 && seen[0].prints && seen[1].prints) << "the update was not seen";

    b->stop();
    b.reset();
    seen = p1.wait([](auto& v) { return v.size() == 1; });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].computer, "TILL-1");
    // A channel gone leaves nothing known.
    server.drop_all();
    std::unique_lock lk(p1.mu);
    EXPECT_TRUE(p1.cv.wait_for(lk, 10s, [&] { return !p1.book.known() || p1.book.agents("").size() == 1; }));
}

// Two agents for one storefront on two computers, without the standby: they see each other on the
// channel, the later stands by and prints nothing; when the first goes, the other takes over once it has
// been gone a while, and what was settled just before prints again under REPRINT?.
TEST_F(Wakeups, TwoAgentsOnTwoComputersSeeEachOtherAndOnlyOnePrints) {
    cfg->set("poll_seconds", 1);
    opt.presence_gone_for = 2s;
    opt.takeover_window = 10s;
    opt.standby_check = 100ms;
    worker = mb::PrinterWorker::create(cfg, log, {}, opt);
    worker->start();
    ASSERT_TRUE(wait_line("🔄 Polling every 1s"));
    bill("O1");
    ASSERT_EQ(printer.wait_jobs(3, 10s).size(), 3u);

    auto log2 = std::make_shared<mb::LogQueue>();
    std::vector<std::string> lines2;
    auto wait2 = [&](const std::string& part, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& l : lines2)
                if (l.find(part) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            if (auto r = log2->get_for(50ms)) lines2.push_back(r->line.substr(11));
        }
    };
    mbtest::TempDir dir;
    mb::WorkerOptions second_options = opt;
    second_options.state_path = dir / "second.db";
    auto second = mb::PrinterWorker::create(cfg, log2, {}, second_options);
    second->start();
    const std::string stands_by = "⏸ Agent on " + mb::computer_name() + " (since ";
    ASSERT_TRUE(wait2(stands_by));
    EXPECT_TRUE(wait2(") prints for this storefront; this one stands by. Stop one of them, or set up the standby (README)"));
    EXPECT_TRUE(second->standing_by().has_value());
    // Each sees both, and which of them prints.
    for (const auto& w : {worker, second}) {
        std::vector<mb::ListeningAgent> agents;
        for (int i = 0; i < 100 && (agents = w->listening_agents()).size() < 2; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(agents.size(), 2u);
        EXPECT_EQ(std::count_if(agents.begin(), agents.end(), [](auto& a) { return a.prints; }), 1);
        EXPECT_EQ(std::count_if(agents.begin(), agents.end(), [](auto& a) { return a.self; }), 1);
        EXPECT_EQ(agents[0].user, mb::user_name());
    }
    // Kept for --printouts as they were last seen.
    Json seen;
    for (int i = 0; i < 100 && !(seen.is_object() && seen["agents"].size() == 2); ++i) {
        std::this_thread::sleep_for(50ms);
        seen = Json::parse(mb::Journal::attach(second_options.state_path)->agents_seen(), nullptr, false);
    }
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    EXPECT_EQ(seen["agents"].size(), 2u) << seen.dump();
    bill("O2");  // its receipt alone: the test backend's items are O1's
    ASSERT_EQ(printer.wait_jobs(4, 10s).size(), 4u);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(printer.jobs().size(), 4u) << "the agent that stands by printed too";

    worker->stop();
    ASSERT_TRUE(worker->wait_ended(20s));
    worker.reset();
    ASSERT_TRUE(wait2("✅ The agent on " + mb::computer_name() + " is gone; this one prints for this storefront from now on."));
    EXPECT_FALSE(second->standing_by().has_value());
    // Past the takeover by more than the backend's clock is known to (its Date says whole seconds).
    std::this_thread::sleep_for(2s);
    bill("O3");
    // O3 plain, and O2 again, settled just before the first went, under REPRINT?.
    std::map<std::pair<std::string, std::string>, std::vector<bool>> copies;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        copies.clear();
        for (const auto& job : printer.jobs())
            if (auto p = mbtest::read_printout(job)) copies[{p->order, p->what}].push_back(p->marked);
        if (copies[{"O3", "receipt"}].size() == 1 && copies[{"O2", "receipt"}].size() == 2) break;
        std::this_thread::sleep_for(100ms);
    }
    const auto o2 = copies[{"O2", "receipt"}], o3 = copies[{"O3", "receipt"}];
    EXPECT_EQ(o2, (std::vector<bool>{false, true}));
    EXPECT_EQ(o3, std::vector<bool>{false});
    for (const auto& [key, marks] : copies)
        for (std::size_t k = 1; k < marks.size(); ++k) EXPECT_TRUE(marks[k]) << key.first << " " << key.second << " came out again unmarked";
    second->stop();
    EXPECT_TRUE(second->wait_ended(20s));
}

}  // namespace

namespace {

// An agent that stands by for another of this computer (the lock) is seen on the channel too: both list
// two agents, one that prints and one that stands by.
TEST_F(Wakeups, AnAgentStandingByForTheLockIsSeenAmongTheListeners) {
    mbtest::TempDir locks;
    opt.storefront_lock_dir = locks.path();
    opt.standby_check = 100ms;
    worker = mb::PrinterWorker::create(cfg, log, {}, opt);
    worker->start();
    ASSERT_TRUE(wait_line("🔄 Polling every 30s"));
    auto log2 = std::make_shared<mb::LogQueue>();
    auto second = mb::PrinterWorker::create(cfg, log2, {}, opt);
    second->start();
    for (const auto& w : {worker, second}) {
        std::vector<mb::ListeningAgent> agents;
        for (int i = 0; i < 200; ++i) {
            agents = w->listening_agents();
            if (agents.size() == 2 && std::count_if(agents.begin(), agents.end(), [](auto& a) { return a.prints; }) == 1) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(agents.size(), 2u);
        EXPECT_EQ(std::count_if(agents.begin(), agents.end(), [](auto& a) { return a.prints; }), 1);
    }
    EXPECT_TRUE(second->standing_by().has_value());
    second->stop();
    EXPECT_TRUE(second->wait_ended(20s));
}

}  // namespace
