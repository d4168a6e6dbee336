#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <set>

#include "iso_time.hpp"
#include "postgrest_server.hpp"
#include "temp_dir.hpp"
#include "core/loose.hpp"
#include "watcher/print_state.hpp"
#include "watcher/printer_worker.hpp"

using mb::Json;
using namespace std::chrono_literals;

namespace {

// Records what the loop hands to the dispatcher.
class RecordingWorker : public mb::PrinterWorker {
public:
    // With a unit of 20 ms, a poll_seconds of 1 polls about every 20 ms and a retry announced as
    // 5s comes after 100 ms. Tests that look at what survives a restart pass a state path; the
    // others leave it empty.
    static std::shared_ptr<RecordingWorker> make(std::shared_ptr<mb::Settings> cfg, std::shared_ptr<mb::LogQueue> q,
                                                 std::vector<mb::DiscoveredPrinter> printers = {},
                                                 std::filesystem::path state = {}) {
        mb::WorkerOptions opt;
        opt.state_path = std::move(state);
        opt.second = 20ms;  // one poll_seconds unit
        opt.timeouts = {2000, 3000};
        return std::shared_ptr<RecordingWorker>(new RecordingWorker(cfg, q, printers, opt));
    }

    // The loop alone: a bill handed to the dispatcher is noted and recorded, with nothing to print.
    mb::BillPlan plan_bill(Json& order, int width, const std::string&, bool) override {
        {
            // The lock ends with this inner block, before notify_all(), so a waiter that wakes
            // does not run straight into a mutex still held here.
            std::lock_guard lk(mu);
            handled.push_back({mb::id_text(order["id"]), order["bill_printed_at"].get<std::string>(), width});
        }
        cv.notify_all();
        mb::BillPlan plan;
        plan.order_id = mb::id_text(order["id"]);
        plan.stamp = mb::value_text(order["bill_printed_at"]);
        return plan;
    }

    // One bill as the loop handed it over. The stamp is kept as the backend's text, so tests
    // compare it exactly, offset included.
    struct Call {
        std::string id, stamp;
        int width;
    };
    // Returns what has been recorded when `n` is reached or the time runs out, so the result can
    // be shorter or longer than `n`. Callers check the size before they index into it.
    std::vector<Call> wait_calls(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, limit, [&] { return handled.size() >= n; });
        return handled;
    }
    // A copy taken without waiting, for checks that nothing more has come.
    std::vector<Call> calls() {
        std::lock_guard lk(mu);
        return handled;
    }

private:
    using PrinterWorker::PrinterWorker;
    // Guards `handled`, which the loop fills while the test reads it; both readers return copies,
    // so no reference leaves the lock.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> handled;
};

std::string iso(mb::UtcTime t) { return mbtest::iso_utc(t); }

// A row with the columns the loop needs. The storefront defaults to the one the fixture listens
// for; pass another to make a bill that must be ignored.
Json order(const std::string& id, const std::string& stamp, const std::string& storefront = "SF1") {
    return Json{{"id", id}, {"storefront_id", storefront}, {"vendor_id", "V1"}, {"bill_printed_at", stamp}};
}

// One backend, one settings object and one log queue for each test. Workers started one after
// another in a test share all three, and `lines` gathers the messages of all of them until a test
// clears it.
class Watcher : public ::testing::Test {
protected:
    mbtest::PostgrestServer server;
    std::shared_ptr<mb::Settings> cfg = std::make_shared<mb::Settings>();
    std::shared_ptr<mb::LogQueue> log = std::make_shared<mb::LogQueue>();
    std::vector<std::string> lines;  // messages without the time stamp, in order

    // SF2 has an empty name and V2 a null one, so the tests can see the id stand in for a missing
    // label. The orders table starts empty.
    void SetUp() override {
        server.load(Json::parse(R"({
          "storefronts": [{"id": "SF1", "name": "Main Front", "vendor_id": "V1"},
                          {"id": "SF2", "name": "", "vendor_id": "V1"}],
          "vendors": [{"id": "V1", "business_name": "Demo Kitchen"}, {"id": "V2", "business_name": null}],
          "orders": {"columns": ["id", "storefront_id", "vendor_id", "bill_printed_at"], "rows": []}
        })"));
        cfg->set("supabase_url", server.url());
        cfg->set("supabase_anon_key", server.apikey());
        cfg->set("storefront_id", "SF1");
        cfg->set("poll_seconds", 1);
    }

    // Collects lines until one matches `pred`, or the time runs out.
    bool wait_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 5s) {
        // Lines read by an earlier wait count too, so waits may come in another order than the
        // messages. It also means an old line can satisfy a new wait; tests clear `lines` before
        // they expect the same text again.
        for (const auto& l : lines)
            if (pred(l)) return true;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Short waits on the queue let the loop look at the deadline even when nothing is
            // logged.
            auto r = log->get_for(50ms);
            if (!r) continue;
            // The first 11 characters are the time stamp and the space after it. What is stored
            // instead begins with the level, which is why expected texts start with "info ", "warn
            // ", "success " or "error ".
            std::string msg = r->line.substr(11);
            lines.push_back(r->level + " " + msg);
            if (pred(lines.back())) return true;
        }
        return false;
    }
    bool wait_text(const std::string& exact, std::chrono::milliseconds limit = 5s) {
        return wait_line([&](const std::string& l) { return l == exact; }, limit);
    }
    // Waits, at most 5 s, until the orders table has been read `n` more times than `since`.
    bool wait_polls(std::size_t since, std::size_t n) {
        // This counts requests the server has seen, not answers the worker has finished with.
        // Waiting for two or more polls means an earlier answer has been dealt with as well.
        auto end = std::chrono::steady_clock::now() + 5s;
        while (server.request_count("orders") < since + n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Looks only at lines already collected and reads nothing from the queue, so first wait for a
    // line that comes after those to be counted.
    std::size_t count_prefix(const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }

    // Returns once the polling line is out, by which time the target and the start time are set
    // and tests may read them. A polling line left in `lines` by an earlier worker satisfies the
    // wait at once, so clear `lines` first where the new worker's own line matters.
    std::shared_ptr<RecordingWorker> start(std::vector<mb::DiscoveredPrinter> printers = {},
                                           std::filesystem::path state = {}) {
        auto w = RecordingWorker::make(cfg, log, printers, std::move(state));
        w->start();
        EXPECT_TRUE(wait_line([](const std::string& l) { return l.find("🔄 Polling every") != std::string::npos; }));
        return w;
    }
    // Once the thread has ended no further call can be recorded, so counts taken after this are
    // final. It leaves the log queue unread.
    void finish(const std::shared_ptr<RecordingWorker>& w) {
        w->stop();
        EXPECT_TRUE(w->wait_ended(5s));
    }
};

TEST_F(Watcher, StartLinesDescribeTargetPrintersAndRoutes) {
    cfg->set("default_printer", "cups:Front");
    cfg->set("category_printer_map", Json{{"c1", "cups:Front"}, {"c2", "usb:0483:5743"}});
    // The setting holds the key cups:Front; the start line must show the display name, Front_Desk,
    // which comes from this list.
    auto w = start({mb::DiscoveredPrinter("cups:Front", "Front_Desk", "cups")});
    finish(w);
    const std::vector<std::string> expected = {
        "success ✅ Connected to Mealbrook backend.", "success 🏪 Listening for storefront: Main Front",
        "info 🖨  Default printer: Front_Desk", "info 🧭 Category routes: 2 configured",
        "info 🔄 Polling every 1s for new bills…"};
    // Guards the range below: begin() + 5 needs at least five lines. Comparing the first five as a
    // whole checks their order too.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
    ASSERT_TRUE(w->target());
    EXPECT_EQ(w->target()->vendor_id, "V1");
    EXPECT_TRUE(wait_text("info ⏹  Stopped."));

    // The same messages go to the log file, where the time stamp ends in "] ".
    const std::string file = mbtest::read_file(mb::LOG_PATH());
    EXPECT_NE(file.find("] 🏪 Listening for storefront: Main Front\n"), std::string::npos);
}

TEST_F(Watcher, UnknownDefaultPrinterMeansManualFallback) {
    cfg->set("default_printer", "usb:0483:5743");
    cfg->set("poll_seconds", "7");
    // No printers are passed, so the configured default matches none. The counts below cover what
    // start() collected, up to the polling line, so the warning must come before polling begins.
    auto w = start();
    finish(w);
    EXPECT_EQ(count_prefix("info 🖨  Default printer: (none — using manual fallback)"), 1u);
    // Said at the start, not met at the first bill.
    EXPECT_EQ(count_prefix("warn ⚠ The default printer usb:0483:5743 is not among this computer's printers: receipts "
                           "go to the manual fallback until it is back. Choose another on Printers & Routing, or "
                           "connect it and Refresh Printers."),
              1u);
    EXPECT_EQ(count_prefix("info 🧭 Category routes: 0 configured"), 1u);
    EXPECT_EQ(count_prefix("info 🔄 Polling every 7s for new bills…"), 1u);
}

// One value of the agent id setting and the log line it must lead to. The level at the head of
// that line also tells the test whether the thread should end by itself.
struct ResolveCase {
    const char* name;
    Json agent_id;
    const char* expected_line;  // the line that ends the thread, or the listening line
};

class WatcherResolve : public Watcher, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(WatcherResolve, ResolvesOrEndsWithTheError) {
    cfg->set("storefront_id", GetParam().agent_id);
    auto w = RecordingWorker::make(cfg, log);
    w->start();
    EXPECT_TRUE(wait_text(GetParam().expected_line)) << ::testing::PrintToString(lines);
    // An expected error means the worker gives up without a call to stop(), and without the
    // closing line that a stop brings.
    if (std::string(GetParam().expected_line).rfind("error", 0) == 0) {
        EXPECT_TRUE(w->wait_ended(5s));
        EXPECT_EQ(count_prefix("info ⏹  Stopped."), 0u);
    } else {
        finish(w);
    }
}

// A blank or null id is refused as missing, and padding is trimmed. An id that is no storefront is
// tried as a vendor, and a label that is empty or null falls back to the id.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatcherResolve,
    ::testing::Values(
        ResolveCase{"blank", Json("   "), "error ❌ Missing Printer Agent ID. Use Vendor ID or Storefront ID."},
        ResolveCase{"null", Json(), "error ❌ Missing Printer Agent ID. Use Vendor ID or Storefront ID."},
        ResolveCase{"unknown", Json("ZZ9"), "error ❌ Printer Agent ID not found: ZZ9"},
        ResolveCase{"padded_storefront", Json("  SF1 "), "success 🏪 Listening for storefront: Main Front"},
        ResolveCase{"unnamed_storefront", Json("SF2"), "success 🏪 Listening for storefront: SF2"},
        ResolveCase{"vendor", Json("V1"), "success 🏪 Listening for vendor: Demo Kitchen"},
        ResolveCase{"unnamed_vendor", Json("V2"), "success 🏪 Listening for vendor: V2"}),
    [](const auto& p) { return std::string(p.param.name); });

// A missing URL cannot mend itself, so the thread ends instead of trying again as it does for a
// backend that is down.
TEST_F(Watcher, BackendInitFailureEndsTheThread) {
    cfg->set("supabase_url", nullptr);
    auto w = RecordingWorker::make(cfg, log);
    w->start();
    EXPECT_TRUE(wait_text("error ❌ Backend init failed: Backend URL is empty."));
    EXPECT_TRUE(w->wait_ended(5s));
}

// A failed query is not the same as no match: going on to vendors would turn a backend error into
// a misleading "not found".
TEST_F(Watcher, FailingStorefrontQueryDoesNotTryVendors) {
    server.fail_table("storefronts", 400, "boom");
    auto w = RecordingWorker::make(cfg, log);
    w->start();
    EXPECT_TRUE(wait_text("error ❌ Backend error (HTTP 400): boom"));
    EXPECT_TRUE(w->wait_ended(5s));
    EXPECT_EQ(server.request_count("vendors"), 0u);
}

TEST_F(Watcher, EachDistinctStampPrintsOnce) {
    auto w = start();
    // Ten seconds past the start time keeps the stamps clear of the cut-off, even the one moved
    // back by 5 s below.
    const auto base = *w->started_at() + 10s;
    server.insert("orders", order("A", iso(base)));
    server.insert("orders", order("other-store", iso(base), "SF2"));
    auto calls = w->wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "A");
    EXPECT_EQ(calls[0].width, 48);

    // Several more polls with the same stamp print nothing.
    ASSERT_TRUE(wait_polls(server.request_count("orders"), 3));
    EXPECT_EQ(w->calls().size(), 1u);

    // A changed stamp, even an earlier one, prints again; so does changing back.
    server.update("orders", "A", {{"bill_printed_at", iso(base - 5s)}});
    // Waiting for the second call before changing back matters: if both updates fell between two
    // polls, the loop would see the first stamp again and no change.
    ASSERT_EQ(w->wait_calls(2).size(), 2u);
    // This stamp was printed once already, yet it prints again: a bill is compared with its last
    // recorded stamp, not with every stamp it ever had.
    server.update("orders", "A", {{"bill_printed_at", iso(base)}});
    calls = w->wait_calls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].stamp, iso(base - 5s));
    EXPECT_EQ(calls[2].stamp, iso(base));
    finish(w);
}

// The same instant written with a UTC offset of -05:00.
std::string iso_west(mb::UtcTime t) {
    // Moves the clock reading back by five hours and swaps the six-character offset at the end:
    // 12:00:00+00:00 becomes 07:00:00-05:00, the same instant.
    std::string s = iso(t - 5h);
    return s.substr(0, s.size() - 6) + "-05:00";
}

TEST_F(Watcher, CutOffTwoSecondsBeforeConnecting) {
    cfg->set("paper_width", "58mm");
    // Cut to microseconds, the precision of the stamps, so that writing a time and reading it back
    // loses nothing.
    const auto before = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // On the backend before the start: after its first poll, a bill met for the first time is new whatever
    // its stamp, so the cut-off only decides for the bills already there. The newest shows the poll was read.
    server.set_rows("orders", {order("late", iso(before + 1s)), order("west", iso_west(before + 500ms)),
                               order("one-second", iso(before - 1s)), order("three-seconds", iso(before - 3s)),
                               order("west-old", iso_west(before - 3s))});
    // With T for `before`, the cut-off is the time of connecting less 2 s, so just after T - 2 s.
    // Stamps at T + 1 s, T + 0.5 s and T - 1 s pass and the two at T - 3 s do not. The bill at T -
    // 1 s passes only if connecting takes less than a second.
    auto w = start();
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(w->started_at());
    EXPECT_GE(*w->started_at(), before - 2s);
    EXPECT_LE(*w->started_at(), after - 2s);
    auto calls = w->wait_calls(3);
    // About five more polls, in which a bill that should have been skipped would show up as a
    // fourth call.
    std::this_thread::sleep_for(100ms);
    calls = w->calls();
    ASSERT_EQ(calls.size(), 3u);
    std::set<std::string> ids;
    for (const auto& c : calls) ids.insert(c.id);
    EXPECT_EQ(ids, (std::set<std::string>{"late", "west", "one-second"}));  // "west" reads its -05:00 right
    EXPECT_EQ(calls[0].width, 32);

    // The skipped bill was recorded: a later change of its stamp prints it.
    server.update("orders", "three-seconds", {{"bill_printed_at", iso(before - 2500ms)}});
    // The new stamp, 2.5 s before `before`, is still older than the cut-off. The bill prints
    // because its stamp changed, not because it is recent.
    calls = w->wait_calls(4);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].id, "three-seconds");
    finish(w);
}

TEST_F(Watcher, BillsSettledWhileTheAgentWasOffPrintAtStartWithinTheWindow) {
    mbtest::TempDir dir;
    const auto state = dir / "journal.db";
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto ago = [&](int minutes) { return iso(now - std::chrono::minutes(minutes)); };

    // The last run, of an earlier version that kept its record as JSON beside the settings, handled B0
    // (its newest bill, 30 minutes ago) and A1 as it was stamped then. The journal takes it over once.
    mb::PrintState last;
    // A1 is recorded without a time, so B0 alone sets the newest bill, 30 minutes back. That mark
    // separates OLD, at 40 minutes, from LATE, at 20.
    last.record("A1", Json(ago(3)), std::nullopt);
    last.record("B0", Json(ago(30)), now - std::chrono::minutes(30));
    last.save(dir / ".mealbrook_printer_state.json");

    server.insert("orders", order("OLD", ago(40)));        // before the last run's newest bill: it saw it
    server.insert("orders", order("LATE", ago(20)));       // after it, but beyond the 15-minute window
    server.insert("orders", order("OFF", ago(5)));         // settled while the agent was off: prints
    server.insert("orders", order("A1", ago(3)));          // handled by the last run: never again
    server.insert("orders", order("A2", ago(2)));          // prints
    auto w = start({}, state);
    // The count is 1: LATE alone. OLD lies before the last run's newest bill and is not reported
    // as missed.
    ASSERT_TRUE(wait_text("warn ⏭ Not printed: 1 bill(s) settled while the agent was off, more than 15 min before "
                          "this start (catch_up_minutes)."))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(wait_text("info ⏮ Order #OFF: settled at " + mb::format_local_time(now - std::chrono::minutes(5), "%Y-%m-%d %H:%M") +
                          " while the agent was off; printing it now."));
    const auto calls = w->wait_calls(2);
    finish(w);
    std::set<std::string> printed;
    for (const auto& c : w->calls()) printed.insert(c.id);
    EXPECT_EQ(printed, (std::set<std::string>{"OFF", "A2"}));
    EXPECT_EQ(w->calls().size(), 2u);

    // A restart right away prints none of them again; a first start without the record prints none.
    lines.clear();
    // The journal now holds what the first run handled, so OFF and A2, still inside the 15-minute
    // window, must not come out again.
    auto again = start({}, state);
    const std::size_t polls = server.request_count("orders");
    ASSERT_TRUE(wait_polls(polls, 2));
    finish(again);
    EXPECT_TRUE(again->calls().empty());
    EXPECT_EQ(count_prefix("warn ⏭ Not printed:"), 0u) << "the last run already said so for LATE";

    EXPECT_FALSE(std::filesystem::exists(dir / ".mealbrook_printer_state.json")) << "kept aside once read";
    EXPECT_TRUE(std::filesystem::exists(dir / ".mealbrook_printer_state.json.imported"));

    // The journal's two side files go with it, or records could outlive the main file. The JSON
    // record has been renamed by now, so nothing is left to import and the next start is a first
    // one.
    for (const char* part : {"", "-wal", "-shm"}) std::filesystem::remove(state.string() + part);
    auto first = start({}, state);
    ASSERT_TRUE(wait_polls(server.request_count("orders"), 2));
    finish(first);
    EXPECT_TRUE(first->calls().empty());
    // A first start leaves its mark at the newest bill it found, so bills settled after it are caught up at
    // the next restart, on the stamps' own clock.
    auto mark = mb::Journal::open(state).journal->mark();
    ASSERT_TRUE(mark);
    // A2, stamped 2 minutes ago, is the newest row. It sets the mark although this run printed
    // nothing.
    EXPECT_EQ(*mark, mb::parse_iso8601(ago(2))->utc());
}

TEST(PrintStateFile, KeepsTheNewestStampAndABoundedTailAndSurvivesDamage) {
    mbtest::TempDir dir;
    const auto path = dir / "state.json";
    EXPECT_FALSE(mb::PrintState::load(path)) << "no file is a first start";

    mb::PrintState s;
    const mb::UtcTime t0{std::chrono::microseconds(1'765'886'400'000'000)};
    // Twenty more than are kept, so O0 to O19 drop out. The times cycle through 0 to 6 seconds, so
    // the newest time is a maximum that many records share and not simply that of the last one.
    for (std::size_t i = 0; i < mb::PrintState::KEEP + 20; ++i)
        s.record("O" + std::to_string(i), Json("stamp"), t0 + std::chrono::seconds(i % 7));
    s.save(path);
    auto back = mb::PrintState::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->newest(), t0 + std::chrono::seconds(6));
    EXPECT_FALSE(back->handled("O0", Json("stamp"))) << "the oldest fall off";
    EXPECT_TRUE(back->handled("O" + std::to_string(mb::PrintState::KEEP + 19), Json("stamp")));
    EXPECT_FALSE(back->handled("O519", Json("other stamp")));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

    // An empty file, JSON cut short, the wrong top-level type, and the right keys with wrong
    // types. Loading may give nothing or an empty record, but must not throw or claim that a bill
    // was handled.
    for (const char* damaged : {"", "{\"orders\": [", "[1, 2]", "{\"newest_bill_us\": \"x\", \"orders\": 5}"}) {
        mbtest::write_file(path, damaged);
        auto read = mb::PrintState::load(path);
        if (read) {
            EXPECT_FALSE(read->newest()) << damaged;
            EXPECT_FALSE(read->handled("O0", Json("stamp"))) << damaged;
        }
    }
}

TEST_F(Watcher, OnlyEightyMillimetrePaperIsFortyEightCharactersWide) {
    // The match is exact: a space, capitals or the number 80 instead of a text all give the narrow
    // width, as do empty and null.
    for (const auto& [paper, width] : std::vector<std::pair<Json, int>>{
             {"80mm", 48}, {"58mm", 32}, {"80 mm", 32}, {"80MM", 32}, {"", 32}, {nullptr, 32}, {80, 32}}) {
        SCOPED_TRACE(paper.dump());
        cfg->set("paper_width", paper);
        // Without this, start() would be content with the previous round's polling line and return
        // before the new worker has a start time.
        lines.clear();
        auto w = start();
        server.set_rows("orders", {order("p", iso(*w->started_at() + 10s))});
        auto calls = w->wait_calls(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].width, width);
        finish(w);
    }
}

TEST_F(Watcher, APastedAgentIdWithUnicodeSpacesIsFound) {
    // A no-break space in front and an em space behind; trimming ASCII blanks alone would leave
    // both in the id, and it would match no row.
    cfg->set("storefront_id", "\u00a0SF1\u2003");
    auto w = start();
    ASSERT_TRUE(w->target());
    EXPECT_EQ(w->target()->label, "Main Front");
    finish(w);
}

TEST_F(Watcher, ABackendDownAtStartIsTriedAgainUntilItAnswers) {
    server.fail_table("storefronts", 503, "starting up");
    auto w = RecordingWorker::make(cfg, log);
    w->start();
    // 5, 10, 20… units of 20 ms here: seconds in a venue.
    ASSERT_TRUE(wait_text(
        "warn ⚠ Cannot reach the Mealbrook backend (Backend error (HTTP 503): starting up); trying again in 5s (attempt 1)."));
    ASSERT_TRUE(wait_text(
        "warn ⚠ Cannot reach the Mealbrook backend (Backend error (HTTP 503): starting up); trying again in 10s (attempt 2)."));
    EXPECT_EQ(server.request_count("vendors"), 0u);
    // The worker is not restarted: its next try finds the backend and goes on to the normal start.
    server.clear_failures();
    EXPECT_TRUE(wait_text("success ✅ Connected to Mealbrook backend."));
    finish(w);

    // Stop while it waits to try again ends it with its closing line; a refusal still ends it at once.
    lines.clear();
    server.fail_table("storefronts", 502, "bad gateway");
    cfg->set("poll_seconds", 1);
    mb::WorkerOptions slow;
    // Real seconds here, so the first retry is 5 s away. The closing line is awaited for 2 s only,
    // which it can meet only if stop() breaks into the wait.
    slow.second = std::chrono::seconds(1);
    auto waiting = mb::PrinterWorker::create(cfg, log, {}, slow);
    waiting->start();
    ASSERT_TRUE(wait_line([](const std::string& l) { return l.rfind("warn ⚠ Cannot reach", 0) == 0; }));
    waiting->stop();
    EXPECT_TRUE(wait_text("info ⏹  Stopped.", 2s));
    EXPECT_TRUE(waiting->wait_ended(2s));

    lines.clear();
    // A 401 is an answer that waiting will not change, so it ends the thread, while 502 and 503
    // are tried again.
    server.fail_table("storefronts", 401, "Invalid API key");
    auto refused = RecordingWorker::make(cfg, log);
    refused->start();
    EXPECT_TRUE(wait_text("error ❌ Backend error (HTTP 401): Invalid API key"));
    EXPECT_TRUE(refused->wait_ended(5s));
}

TEST_F(Watcher, ASecondStartDoesNothing) {
    auto w = start();
    // Called on the worker itself, as the fixture's start() would build a new one. A second loop
    // would hand the bill on twice within the 200 ms below.
    w->start();
    server.set_rows("orders", {order("once", iso(*w->started_at() + 10s))});
    ASSERT_EQ(w->wait_calls(1).size(), 1u);
    std::this_thread::sleep_for(200ms);
    finish(w);
    EXPECT_EQ(count_prefix("success ✅ Connected to Mealbrook backend."), 1u);
    EXPECT_EQ(w->calls().size(), 1u);
}

TEST_F(Watcher, StampsThatDoNotReadAsUtcTimes) {
    auto w = start();
    // A stamp that cannot be read still prints, so the bill is not lost. One that reads as a time
    // but lacks an offset gets a warning, and this one, from 2001, is not printed.
    server.set_rows("orders", {order("garbled", "not a time"), order("naive-old", "2001-01-01T10:00:00")});
    auto calls = w->wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "garbled");
    EXPECT_TRUE(wait_line([](const std::string& l) {
        return l.rfind("warn ⚠ Order #naive-old: bill time \"2001-01-01T10:00:00\" has no UTC offset", 0) == 0;
    }));
    finish(w);
    EXPECT_EQ(w->calls().size(), 1u);
}

// More bills between two polls than one poll reads: the rest are paged in from the mark, and every one is
// handed on once, oldest first, so each printer prints them in bill order.
TEST_F(Watcher, TwentyFiveBillsInOneIntervalAllPrintOldestFirst) {
    auto w = start();
    const auto base = *w->started_at() + 10s;
    std::vector<Json> rows;
    // The stamps lie one second apart and decide the order. Sorting by id would put B10 before B2.
    for (int i = 0; i < 25; ++i) rows.push_back(order("B" + std::to_string(i), iso(base + std::chrono::seconds(i))));
    // All rows appear in one step, so no poll can meet just a part of them.
    server.set_rows("orders", rows);
    w->wait_calls(25);
    // Time for a few more polls, in which a bill read on two pages would show up as a 26th call.
    std::this_thread::sleep_for(100ms);
    const auto calls = w->calls();
    ASSERT_EQ(calls.size(), 25u);
    for (int k = 0; k < 25; ++k) EXPECT_EQ(calls[k].id, "B" + std::to_string(k));
    finish(w);
}

TEST_F(Watcher, FailingPollWarnsEachTimeAndBillsPrintLater) {
    auto w = start();
    server.fail_table("orders", 503, "maintenance");
    server.insert("orders", order("D", iso(*w->started_at() + 10s)));
    ASSERT_TRUE(wait_line([&](const std::string&) {
        // The test ignores the line it is given and counts over `lines`, to which wait_line() has
        // already added the newest one. Three warnings show that failed polls neither end the loop
        // nor go quiet after the first.
        return count_prefix("warn ⚠️ Poll error: Backend error (HTTP 503): maintenance") >= 3;
    }));
    EXPECT_TRUE(w->calls().empty());
    server.clear_failures();
    // D was inserted while the table was failing; the first poll that succeeds must still find it.
    auto calls = w->wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "D");
    finish(w);
}

TEST_F(Watcher, StopDuringAWaitEndsAtOnce) {
    cfg->set("poll_seconds", 100000);  // 2000 s at this test's unit
    auto w = start();
    ASSERT_TRUE(wait_polls(0, 1));
    // The first request has been seen; this pause lets the worker finish with the answer and
    // settle into its long wait, which is what stop() has to interrupt.
    std::this_thread::sleep_for(50ms);
    auto t0 = std::chrono::steady_clock::now();
    w->stop();
    EXPECT_TRUE(wait_text("info ⏹  Stopped.", 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(w->wait_ended(2s));
}

TEST_F(Watcher, PollIntervalIsReadForEveryWait) {
    // Five units are 100 ms here, so the three polls below take about 300 ms, time enough for a
    // repeated warning to be logged.
    cfg->set("poll_seconds", "abc");
    auto w = start();
    // A bad value waits 5 units and warns once, however many polls follow.
    ASSERT_TRUE(wait_line([](const std::string& l) { return l.rfind("warn ⚠ Poll interval \"abc\"", 0) == 0; }));
    ASSERT_TRUE(wait_polls(server.request_count("orders"), 3));
    // 0 polls without pause; a whole-number text counts as its number.
    cfg->set("poll_seconds", 0);
    EXPECT_TRUE(wait_polls(server.request_count("orders"), 20));
    cfg->set("poll_seconds", " 2 ");
    finish(w);
    // Reads the queue through to the last message, so the count below covers the whole run: one
    // warning for "abc", and none for 0 or " 2 ".
    EXPECT_TRUE(wait_text("info ⏹  Stopped."));
    EXPECT_EQ(count_prefix("warn ⚠ Poll interval"), 1u);
}

}  // namespace
