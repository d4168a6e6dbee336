#pragma once
// The real watcher loop and dispatcher on a print journal, with printers that keep what reaches them or
// refuse: the fixture of the exactly-once and the printout tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <map>
#include <set>

#include "iso_time.hpp"
#include "postgrest_server.hpp"
#include "render/receipt.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"
#include "watcher/journal.hpp"
#include "watcher/printer_worker.hpp"

namespace mbtest {

using namespace std::chrono_literals;

struct Paper {
    std::string key, bytes;
    // The banner must be the very first bytes of the job, with no command before it.
    bool marked() const { return bytes.rfind(mb::reprint_banner(), 0) == 0; }
    // Only a match starting within the first 64 bytes counts, so the same words further down do
    // not.
    bool questioned() const { return bytes.find("REPRINT?") != std::string::npos && bytes.find("REPRINT?") < 64; }
};

// Printers that keep what reaches them, keyed as the routes name them; some refuse.
class PaperWorker : public mb::PrinterWorker {
public:
    struct Printers {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Paper> paper;
        std::set<std::string> refusing;
        std::map<std::string, int> refusals;  // sends refused, by printer
        // Which printers refuse from now on.
        void refuse(std::set<std::string> keys) {
            std::lock_guard lk(mu);
            refusing = std::move(keys);
        }
        bool real = false;  // through the real transport instead
        std::set<std::string> real_keys;  // these alone through the real transport
    };
    static std::shared_ptr<PaperWorker> make(std::shared_ptr<mb::Settings> cfg, std::shared_ptr<mb::LogQueue> q,
                                             mb::WorkerOptions opt, std::shared_ptr<Printers> p,
                                             const std::vector<mb::DiscoveredPrinter>& discovered = {}) {
        auto w = std::shared_ptr<PaperWorker>(new PaperWorker(cfg, q, discovered, opt));
        w->printers = std::move(p);
        return w;
    }
    void _send_bytes_to(const std::string& key, std::string_view data) override {
        if (printers->real || printers->real_keys.count(key)) return PrinterWorker::_send_bytes_to(key, data);
        std::lock_guard lk(printers->mu);
        if (printers->refusing.count(key)) {
            ++printers->refusals[key];
            throw std::runtime_error("Connection refused");
        }
        printers->paper.push_back({key, std::string(data)});
        printers->cv.notify_all();
    }
    // The printers that keep paper are ready, unless they refuse.
    mb::PrinterSeen look_at(const std::string& key) override {
        if (printers->real || printers->real_keys.count(key)) return PrinterWorker::look_at(key);
        std::lock_guard lk(printers->mu);
        if (!printers->refusing.count(key)) return mb::seen_of_queue(std::nullopt);
        mb::StatusReport refused;
        refused.kind = mb::StatusReport::Kind::unreachable;
        refused.error = "Connection refused";
        return mb::seen_of(refused);
    }
    std::shared_ptr<Printers> printers;

private:
    using PrinterWorker::PrinterWorker;
};

class JournalledWorkerTest : public ::testing::Test {
protected:
    mbtest::PostgrestServer server;
    mbtest::TempDir dir;
    // Built from server, which must therefore be declared above it.
    std::shared_ptr<mb::Settings> cfg = mbtest::restaurant_settings(server);
    std::shared_ptr<mb::LogQueue> log = std::make_shared<mb::LogQueue>();
    std::shared_ptr<PaperWorker::Printers> printers = std::make_shared<PaperWorker::Printers>();
    std::shared_ptr<PaperWorker> worker;
    std::vector<std::string> lines;

    void SetUp() override {
        server.load(mbtest::restaurant_tables());
        cfg->set("default_printer", "");  // the receipt goes to the manual connection, key ""
        cfg->set("category_printer_map", mb::Json{{"M1", "tcp:kitchen"}, {"M2", "tcp:bar"}, {"M3", "tcp:kitchen"}});
    }
    void TearDown() override {
        if (worker) stop();
        if (HasFailure())
            for (const auto& l : lines) std::cerr << "  | " << l << "\n";
    }
    std::filesystem::path journal() const { return dir / "journal.db"; }
    mb::WorkerOptions options() {
        mb::WorkerOptions opt;
        opt.second = 50ms;
        opt.timeouts = {1000, 1000};
        opt.state_path = journal();
        opt.printout_retry_waits = retry_waits;
        opt.order_retry_waits = order_retry_waits;
        opt.journal.busy_wait = journal_wait;
        opt.on_notice = on_notice;
        opt.printer_status_wait = status_wait;
        opt.printer_look_every = look_every;
        opt.printer_confirm_wait = confirm_wait;
        return opt;
    }
    std::vector<std::chrono::milliseconds> retry_waits = mb::PRINTOUT_RETRY_WAITS;
    std::vector<std::chrono::milliseconds> order_retry_waits{300ms};  // a bill handed back after a backend fault
    std::chrono::milliseconds journal_wait{5000};
    std::function<void(const mb::Notice&)> on_notice;  // called on the watcher's threads
    std::chrono::milliseconds status_wait{0};           // printers reached directly are asked for so long
    std::chrono::milliseconds look_every{30s};          // and idle ones looked at so often
    std::chrono::milliseconds confirm_wait{10s};        // and given so long to confirm a printout
    std::vector<mb::DiscoveredPrinter> discovered;  // the printers' names; none by default
    void start() {
        worker = PaperWorker::make(cfg, log, options(), printers, discovered);
        worker->start();
        ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    }
    void stop() {
        worker->stop();
        EXPECT_TRUE(worker->wait_ended(10s));
        worker.reset();
        drain();
    }
    void drain() {
        while (auto r = log->get_for(0ms)) lines.push_back(r->line.substr(11));
    }
    bool wait_prefix(const std::string& prefix, std::size_t times = 1, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (count(prefix) >= times) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            if (auto r = log->get_for(50ms)) lines.push_back(r->line.substr(11));
        }
    }
    std::size_t count(const std::string& prefix) const {
        return std::size_t(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::vector<Paper> wait_paper(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(printers->mu);
        printers->cv.wait_for(lk, limit, [&] { return printers->paper.size() >= n; });
        return printers->paper;
    }
    std::vector<Paper> paper() {
        std::lock_guard lk(printers->mu);
        return printers->paper;
    }
    void settle(const std::string& id, const std::string& stamp = mbtest::iso_utc()) {
        auto bill = mbtest::restaurant_big_order(id, stamp, 6);
        for (auto& item : bill.items) server.insert("order_items", item);
        server.insert("orders", bill.order);
    }
    // Sends the bill again, as the point-of-sale does: a new stamp.
    void send_again(const std::string& id) { server.update("orders", id, {{"bill_printed_at", mbtest::iso_utc()}}); }
    // Whether `done` holds within `limit`, asked every 20 ms.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        for (auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        return done();
    }
    // Lets a few polls pass, so anything printed twice would have been.
    void let_polls_pass() {
        const std::size_t polls = server.request_count("orders");
        for (auto end = std::chrono::steady_clock::now() + 5s;
             server.request_count("orders") < polls + 4 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
    }
};

}  // namespace mbtest
