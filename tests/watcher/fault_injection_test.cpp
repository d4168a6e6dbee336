// Faults injected into a running watcher: the backend misbehaves during a poll or during an order,
// a printer refuses or its serial device disappears. (Hanging up mid-job and never reading are
// shown on the connection itself, where a job large enough to notice them is cheap.) The watcher must keep polling, say what happened,
// and print every bill it can exactly once.
#include <gtest/gtest.h>

#include <functional>

#include "core/loose.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "pty_pair.hpp"
#include "restaurant.hpp"
#include "wake_limit.hpp"
#include "watcher/printer_worker.hpp"

using mb::Json;
using Break = mbtest::PostgrestServer::Break;
using namespace std::chrono_literals;

namespace {

class Faults : public ::testing::Test {
protected:
    mbtest::PostgrestServer server;
    mbtest::JobListener printer;  // receipt and both tickets arrive here: 3 jobs a bill
    std::shared_ptr<mb::Settings> cfg = mbtest::restaurant_settings(server);
    std::shared_ptr<mb::LogQueue> log = std::make_shared<mb::LogQueue>();
    std::shared_ptr<mb::PrinterWorker> worker;
    std::vector<std::string> lines;
    mbtest::WakeLimit no_waiting{0};  // a refusing printer fails at once here

    void SetUp() override {
        server.load(mbtest::restaurant_tables());
        mbtest::print_to_loopback(*cfg, printer.port());
        mb::WorkerOptions opt;
        opt.second = 50ms;
        opt.timeouts = {1000, 500};  // a hung backend is given up on quickly
        opt.order_retry_waits = {0ms};  // the test decides when the fault clears, not the retry budget
        opt.order_give_up_after = 1h;
        opt.printout_retry_waits = {300ms};  // a printer that is back is found within moments
        worker = mb::PrinterWorker::create(cfg, log, {}, opt);
        worker->start();
        ASSERT_TRUE(wait_line([](const std::string& l) { return l.rfind("🔄 Polling every", 0) == 0; }));
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& l : lines) std::cerr << "  | " << l << "\n";
        worker->stop();
        EXPECT_TRUE(worker->wait_ended(10s));
    }

    bool wait_line(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit = 15s) {
        for (const auto& l : lines)
            if (match(l)) return true;
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (auto r = log->get_for(50ms)) {
                lines.push_back(r->line.substr(11));
                if (match(lines.back())) return true;
            }
        }
        return false;
    }
    bool wait_prefix(const std::string& prefix, std::size_t times = 1) {
        return wait_line([&, seen = std::size_t(0)](const std::string& l) mutable {
            return l.rfind(prefix, 0) == 0 && ++seen >= times;
        });
    }
    std::size_t count_prefix(const std::string& prefix) const {
        return std::size_t(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    void settle(const std::string& id) {
        auto bill = mbtest::restaurant_big_order(id, mbtest::iso_utc(), 6);
        for (auto& item : bill.items) server.insert("order_items", item);
        server.insert("orders", bill.order);
    }
    // Lets several more polls pass, so a second print would have happened.
    void let_polls_pass() {
        const std::size_t polls = server.request_count("orders");
        for (auto end = std::chrono::steady_clock::now() + 5s;
             server.request_count("orders") < polls + 5 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        wait_line([](const std::string&) { return false; }, 100ms);
    }
};

struct BackendFault {
    const char* name;
    std::function<void(mbtest::PostgrestServer&, const std::string& table)> inject;
    bool order_comes_back;  // during an order: a passing fault is tried again; a refusal ends the order
};

const BackendFault BACKEND_FAULTS[] = {
    {"http_500", [](auto& s, auto& t) { s.fail_table(t, 500, "internal error"); }, true},
    {"http_401", [](auto& s, auto& t) { s.fail_table(t, 401, "JWT expired"); }, false},
    {"invalid_json", [](auto& s, auto& t) { s.answer_raw(t, "<html>portal</html>", 200, "text/html"); }, true},
    {"truncated_body", [](auto& s, auto& t) { s.answer_raw(t, R"([{"id": "O)"); }, true},
    {"closed_mid_answer", [](auto& s, auto& t) { s.break_table(t, Break::close_mid_answer); }, true},
    {"hangs_past_timeout", [](auto& s, auto& t) { s.break_table(t, Break::hang); }, true},
};

class BackendFaults : public Faults, public ::testing::WithParamInterface<BackendFault> {};

TEST_P(BackendFaults, DuringAPollTheBillPrintsOnceAtALaterPoll) {
    GetParam().inject(server, "orders");
    settle("B1");
    ASSERT_TRUE(wait_prefix("⚠️ Poll error: ", 2)) << "the watcher stopped polling";
    EXPECT_EQ(count_prefix("📥 [QUEUED] Order #B1"), 0u);
    server.clear_failures();
    ASSERT_TRUE(wait_prefix("   🍳 Kitchen ticket → Kitchen"));
    let_polls_pass();
    EXPECT_EQ(count_prefix("📥 [QUEUED] Order #B1"), 1u);
    EXPECT_EQ(printer.wait_jobs(3).size(), 3u);
    EXPECT_TRUE(worker->is_alive());
}

TEST_P(BackendFaults, DuringAnOrderNothingPrintsTwiceAndPollingGoesOn) {
    GetParam().inject(server, "order_items");
    settle("B1");
    ASSERT_TRUE(wait_prefix("❌ Print failed for Order #B1: "));
    server.clear_failures();
    if (GetParam().order_comes_back) {
        ASSERT_TRUE(wait_prefix("   🍳 Kitchen ticket → Kitchen"));
        let_polls_pass();
        EXPECT_EQ(count_prefix("📥 [QUEUED] Order #B1"), 1u);
        EXPECT_EQ(printer.wait_jobs(3).size(), 3u);
    } else {
        // Refused for good: the order ends with its line, and the next bill prints.
        settle("B2");
        ASSERT_TRUE(wait_prefix("📥 [QUEUED] Order #B2"));
        let_polls_pass();
        EXPECT_EQ(count_prefix("❌ Print failed for Order #B1: "), 1u);
        EXPECT_EQ(count_prefix("📥 [QUEUED] Order #B1"), 0u);
        EXPECT_EQ(printer.wait_jobs(3).size(), 3u);
    }
    EXPECT_TRUE(worker->is_alive());
}

INSTANTIATE_TEST_SUITE_P(Cases, BackendFaults, ::testing::ValuesIn(BACKEND_FAULTS),
                         [](const auto& c) { return std::string(c.param.name); });

struct PrinterFault {
    const char* name;
    // Points the manual connection at a broken printer; the returned object keeps it broken while alive.
    std::function<std::shared_ptr<void>(mb::Settings&)> inject;
};

const PrinterFault PRINTER_FAULTS[] = {
    {"refuses",
     [](mb::Settings& cfg) {
         int port = 0;
         ::close(mbtest::listen_loopback(port, 1));  // a port nobody listens on
         cfg.set("network_port", port);
         return std::shared_ptr<void>();
     }},
    {"serial_device_gone",
     [](mb::Settings& cfg) {
         std::string path;
         {
             mbtest::PtyPair pty;
             path = pty.path;
         }
         cfg.set("manual_kind", "Serial");
         cfg.set("serial_port", path);
         cfg.set("serial_baudrate", 9600);
         return std::shared_ptr<void>();
     }},
};

class PrinterFaults : public Faults, public ::testing::WithParamInterface<PrinterFault> {};

// The printouts of a bill the printer did not take wait for it; once it is back they print, late and in bill
// order, before the next bill's; the bill itself is not read again.
TEST_P(PrinterFaults, TheFailureIsSaidAndTheBillPrintsOnceThePrinterIsBack) {
    const int good_port = printer.port();
    auto broken = GetParam().inject(*cfg);
    settle("B1");
    // Both stations are outside the printer table, so both tickets carry the default station name.
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for Kitchen: ", 2));
    ASSERT_TRUE(wait_prefix("   ❌ Receipt print failed: "));

    cfg->set("manual_kind", "Network");
    cfg->set("network_port", good_port);
    settle("B2");
    ASSERT_TRUE(wait_prefix("📥 [QUEUED] Order #B2"));
    const auto jobs = printer.wait_jobs(6);
    ASSERT_EQ(jobs.size(), 6u);
    let_polls_pass();
    EXPECT_EQ(count_prefix("📥 [QUEUED] Order #B1"), 1u) << "a bill that reached the dispatcher was handled again";
    EXPECT_EQ(count_prefix("✅ Receipt for Order #B1 printed on manual fallback, "), 1u);
    // Each station takes what it owes oldest first.
    for (const char* kind : {"TOTAL", "-- Kitchen --", "-- Bar --"}) {
        std::vector<std::string> orders;
        for (const auto& job : jobs)
            if (job.find(kind) != std::string::npos) orders.push_back(job.find("B1") != std::string::npos ? "B1" : "B2");
        EXPECT_EQ(orders, (std::vector<std::string>{"B1", "B2"})) << kind;
    }
    EXPECT_EQ(printer.wait_jobs(7, 500ms).size(), 6u) << "nothing twice";
    EXPECT_TRUE(worker->is_alive());
}

INSTANTIATE_TEST_SUITE_P(Cases, PrinterFaults, ::testing::ValuesIn(PRINTER_FAULTS),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
