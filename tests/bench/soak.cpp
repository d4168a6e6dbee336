// Soak: thousands of bills through the real watcher thread and dispatcher, against the test backend
// and loopback printers over TCP. Every printout is decoded and counted by its order number: each
// bill must give exactly one receipt and two station tickets. Reports memory over the run.
//
//   soak [bills=5000]      exit status 1 when any bill was lost or printed twice
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "escpos_decoder.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "watcher/printer_worker.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double rss_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> receipts, tickets;
    std::size_t jobs = 0, unreadable = 0;

    void take(std::string&& job) {
        std::string text;
        for (const auto& line : mbtest::printed_lines(mbtest::decode_escpos(job))) text += line.text + "\n";
        static const std::regex id(R"(Order #\s*(S\d+))");
        std::smatch m;
        std::lock_guard lk(mu);
        ++jobs;
        if (!std::regex_search(text, m, id)) ++unreadable;
        else if (text.find("TOTAL") != std::string::npos) ++receipts[m[1]];
        else ++tickets[m[1]];
        cv.notify_all();
    }
    bool wait_jobs(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return jobs >= n; });
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int bills = argc > 1 ? std::max(20, std::atoi(argv[1])) : 5000;
    constexpr int BATCH = 10;  // fewer than the 20 newest bills one poll reads

    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    Tally tally;
    mbtest::JobListener printer([&](std::string&& job) { tally.take(std::move(job)); });

    auto cfg = mbtest::restaurant_settings(server);
    mbtest::print_to_loopback(*cfg, printer.port());

    auto log = std::make_shared<mb::LogQueue>();
    mb::WorkerOptions options;
    options.second = 20ms;  // a poll every 20 ms keeps the run short; the loop is the same
    auto worker = mb::PrinterWorker::create(cfg, log, {}, options);
    std::atomic<bool> draining{true};
    std::atomic<std::size_t> errors{0};
    std::atomic<bool> polling{false};
    std::thread drain([&] {
        while (draining)
            if (auto r = log->get_for(50ms)) {
                if (r->level == "error") ++errors;
                if (r->line.find("Polling every") != std::string::npos) polling = true;
            }
    });
    worker->start();
    for (auto end = Clock::now() + 30s; !polling && Clock::now() < end;) std::this_thread::sleep_for(10ms);

    const auto began = Clock::now();
    double rss_warm = 0, rss_peak = 0;
    int sent = 0;
    bool stalled = false;
    while (sent < bills && !stalled) {
        // The backend keeps only the bills still to print, so what grows is the agent's, not the server's.
        server.set_rows("orders", {});
        server.set_rows("order_items", {});
        server.reset_counters();  // its request log would grow with the run
        for (int i = 0; i < BATCH && sent < bills; ++i, ++sent) {
            char id[16];
            std::snprintf(id, sizeof id, "S%06d", sent);
            auto bill = mbtest::restaurant_big_order(id, mbtest::iso_utc(), 6);
            for (auto& item : bill.items) server.insert("order_items", item);
            server.insert("orders", bill.order);
        }
        stalled = !tally.wait_jobs(3u * static_cast<std::size_t>(sent), 60s);
        if (sent == 500) rss_warm = rss_mib();
        rss_peak = std::max(rss_peak, rss_mib());
        if (sent % 1000 == 0) std::printf("  %5d bills, %.1f MiB\n", sent, rss_mib()), std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::this_thread::sleep_for(1s);  // anything printed twice would arrive now
    worker->stop();
    worker->wait_ended(10s);
    draining = false;
    drain.join();

    std::lock_guard lk(tally.mu);
    int lost = 0, doubled = 0;
    for (int i = 0; i < sent; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "S%06d", i);
        const int r = tally.receipts.count(id) ? tally.receipts[id] : 0;
        const int t = tally.tickets.count(id) ? tally.tickets[id] : 0;
        if (r == 0 || t < 2) ++lost;
        if (r > 1 || t > 2) ++doubled;
    }
    std::printf("bills %d in %.0f s (%.1f ms a bill): %zu printouts, %d lost, %d printed twice, %zu unreadable, "
                "%zu error lines\n",
                sent, seconds, 1000.0 * seconds / sent, tally.jobs, lost, doubled, tally.unreadable, errors.load());
    std::printf("resident memory: %.1f MiB after 500 bills, %.1f MiB at the end, peak %.1f MiB (+%.1f MiB)\n", rss_warm,
                rss_mib(), rss_peak, rss_mib() - rss_warm);
    return stalled || lost || doubled || tally.unreadable || errors ? 1 : 0;
}
