// Bill-to-paper latency: a bill is settled on the test backend and the clock runs until the last byte
// of its receipt (with logo) and both station tickets has reached the loopback printers. The real watcher thread
// polls; each printout goes over its own TCP connection. Figures only; nothing passes or fails here.
//
//   latency_bench [orders=50] [poll_seconds=1] [wakeups|early|down]
// With "wakeups", reads go together and the comparison is Realtime wake-ups off against on: the test
// Realtime service announces each bill as it is settled. With "early", wake-ups are on at 100 ms a
// request, and the rows compare early reads and the logo cache off and on, and the backend behind a
// TLS HTTP/2 front (nghttpx). With "down", one printer does not print, and the bill's other printouts are
// timed: they must be as quick as with every printer up.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#include "connected_worker.hpp"
#include "http2_front.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "printers/connection.hpp"
#include "realtime_server.hpp"
#include "restaurant.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sends each printer key to its own loopback printer over a real TCP connection; the one that is down
// refuses at once, or takes as long as a print queue gives a job (20 s) before it fails.
class LoopbackWorker : public mbtest::ConnectedWorker<LoopbackWorker> {
public:
    using ConnectedWorker::ConnectedWorker;
    std::map<std::string, int> ports;
    std::string down;
    bool slow = false;
    void _send_bytes_to(const std::string& key, std::string_view data) override {
        if (key == down) {
            if (slow) std::this_thread::sleep_for(20s);
            throw std::runtime_error(slow ? "the print queue did not print the job within 20 s" : "Connection refused");
        }
        auto conn = mb::open_tcp("127.0.0.1", ports.at(key), 10);
        conn->write(data);
        conn->close();
    }
};

struct Figures {
    std::vector<double> wait_ms, handle_ms, total_ms;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Extras {
    bool early_reads = false;
    bool logo_cache = false;
    bool http2 = false;  // the backend behind nghttpx, over TLS
    std::string down;    // a printer that does not print (the bill counts its other printouts)
    bool slow = false;   // that printer fails only after 20 s
};

// When the printer took the bill's printout (its receipt on the counter), if it has.
std::optional<Clock::time_point> took(mbtest::JobListener& printer, const std::string& order, bool receipt) {
    const auto jobs = printer.jobs();
    const auto times = printer.job_times();
    for (std::size_t k = 0; k < jobs.size(); ++k)
        if (jobs[k].find(order) != std::string::npos && (!receipt || jobs[k].find("TOTAL") != std::string::npos))
            return times[k];
    return std::nullopt;
}

Figures run(int delay_ms, bool parallel, int orders, int poll_seconds, bool wakeups = false, Extras extras = {}) {
    mbtest::PostgrestServer server;
    mbtest::RealtimeServer realtime;
    server.load(mbtest::restaurant_tables());
    std::unique_ptr<mbtest::Http2Front> front;
    if (extras.http2) {
        front = std::make_unique<mbtest::Http2Front>(server.port());
        ::setenv("SSL_CERT_FILE", front->cert_file().c_str(), 1);
    }
    const std::string backend_url = front ? front->url() : server.url();
    // The receipt carries the vendor's logo, fetched from the backend's storage: a read that needs the vendor.
    {
        std::ifstream png(MB_LOGO_PNG, std::ios::binary);
        server.serve_versioned_file("/files/logo.png", "image/png", std::string(std::istreambuf_iterator<char>(png), {}),
                                    "\"logo-1\"", "Tue, 15 Dec 2026 10:00:00 GMT");
        server.update("vendors", "V1",
                      mb::Json{{"business_logo", backend_url + "/files/logo.png"},
                               {"bill_settings", {{"show_logo", true}, {"show_barcode", true}}}});
    }
    std::mutex mu;
    std::vector<Clock::time_point> handling_starts;  // the first read of each order's items
    server.observe([&](const std::string& table) {
        if (table != "order_items") return;
        std::lock_guard lk(mu);
        handling_starts.push_back(Clock::now());
    });
    server.set_delay(std::chrono::milliseconds(delay_ms));

    mbtest::JobListener counter, kitchen, bar;
    auto cfg = mbtest::restaurant_settings(server);
    cfg->set("supabase_url", backend_url);
    cfg->set("poll_seconds", poll_seconds);
    cfg->set("default_printer", "tcp:counter");
    cfg->set("category_printer_map", mb::Json{{"M1", "tcp:kitchen"}, {"M2", "tcp:bar"}, {"M3", "tcp:kitchen"}});

    auto log = std::make_shared<mb::LogQueue>();
    mb::WorkerOptions options;
    options.parallel_reads = parallel;
    options.realtime = wakeups;
    options.realtime_url = realtime.url();
    options.early_reads = extras.early_reads;
    options.logo_cache = extras.logo_cache;
    auto worker = LoopbackWorker::make(cfg, log, {}, options);
    worker->ports = {{"tcp:counter", counter.port()}, {"tcp:kitchen", kitchen.port()}, {"tcp:bar", bar.port()}};
    worker->down = extras.down;
    worker->slow = extras.slow;
    std::atomic<bool> draining{true};
    bool polling = false;
    std::thread drain([&] {
        while (draining)
            if (auto r = log->get_for(50ms); r && r->line.find("Polling every") != std::string::npos) {
                std::lock_guard lk(mu);
                polling = true;
            }
    });
    worker->start();
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        std::lock_guard lk(mu);
        if (polling) break;
    }
    if (wakeups && realtime.wait_confirmed(1) < 1) std::fprintf(stderr, "the Realtime subscription was not confirmed\n");

    std::mt19937 rng(42);
    std::uniform_int_distribution<int> phase(0, poll_seconds * 1000);
    Figures f;
    for (int i = 0; i < orders; ++i) {
        // Bills arrive at any moment of the poll cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
        auto big = mbtest::restaurant_big_order("L" + std::to_string(i), mbtest::iso_utc(), 10);
        for (auto& item : big.items) server.insert("order_items", item);
        const auto settled = Clock::now();
        server.insert("orders", big.order);
        if (wakeups) realtime.send_change(big.order);
        const std::size_t n = static_cast<std::size_t>(i) + 1;
        Clock::time_point last = settled;
        bool complete = true;
        if (extras.down.empty()) {
            for (auto* printer : {&counter, &kitchen, &bar}) {
                if (printer->wait_jobs(n, 60s).size() < n) {
                    complete = false;
                    break;
                }
                last = std::max(last, printer->job_times()[i]);
            }
        } else {
            // The printers that print: each has this bill's printout (a failover copy on the counter is
            // no receipt).
            const std::string order = "L" + std::to_string(i);
            const std::vector<std::pair<std::string, mbtest::JobListener*>> healthy = {
                {"tcp:counter", &counter}, {"tcp:kitchen", &kitchen}, {"tcp:bar", &bar}};
            for (const auto& [key, printer] : healthy) {
                if (key == extras.down) continue;
                std::optional<Clock::time_point> at;
                for (auto end = Clock::now() + 60s; !at && Clock::now() < end; std::this_thread::sleep_for(2ms))
                    at = took(*printer, order, key == "tcp:counter");
                if (!at) {
                    complete = false;
                    break;
                }
                last = std::max(last, *at);
            }
        }
        Clock::time_point started;
        {
            std::lock_guard lk(mu);
            if (handling_starts.size() < n) complete = false;
            else started = handling_starts[i];
        }
        if (!complete) {
            std::fprintf(stderr, "order %d did not reach every printer; stopping this run\n", i);
            break;
        }
        f.wait_ms.push_back(ms(started - settled));
        f.handle_ms.push_back(ms(last - started));
        f.total_ms.push_back(ms(last - settled));
    }
    worker->stop();
    worker->wait_ended(10s);
    draining = false;
    drain.join();
    if (front) ::unsetenv("SSL_CERT_FILE");
    return f;
}

std::pair<double, double> median_worst(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int orders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int poll_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    if (argc > 3 && std::string(argv[3]) == "down") {
        std::printf("Bill-to-paper latency of the printouts on printers that print, with one printer down: %d orders "
                    "of 10 items, poll every %ds, reads together, backend at once\n", orders, poll_seconds);
        std::printf("%-34s %8s | %18s\n", "printer down", "orders", "total med/max");
        const std::pair<const char*, Extras> rows[] = {
            {"none", {}},
            {"the counter (refuses)", {false, false, false, "tcp:counter", false}},
            {"the bar (refuses; fails over)", {false, false, false, "tcp:bar", false}},
            {"the bar (20 s to fail; fails over)", {false, false, false, "tcp:bar", true}}};
        for (const auto& [name, x] : rows) {
            const Figures f = run(0, true, orders, poll_seconds, false, x);
            auto [tm, tw] = median_worst(f.total_ms);
            std::printf("%-34s %8zu | %8.0f / %5.0f ms\n", name, f.total_ms.size(), tm, tw);
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc > 3 && std::string(argv[3]) == "early") {
        std::printf("Bill-to-last-byte latency: %d orders of 10 items, receipt (with logo) + 2 station tickets over TCP, "
                    "wake-ups on, poll every %ds, reads together, 100 ms a request\n", orders, poll_seconds);
        std::printf("%-12s %-11s %-14s %8s | %18s\n", "early reads", "logo cache", "backend", "orders", "total med/max");
        const Extras rows[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, false},
                               {true, true, true}};
        for (const Extras& x : rows) {
            const Figures f = run(100, true, orders, poll_seconds, true, x);
            auto [tm, tw] = median_worst(f.total_ms);
            std::printf("%-12s %-11s %-14s %8zu | %8.0f / %5.0f ms\n", x.early_reads ? "on" : "off",
                        x.logo_cache ? "on" : "off", x.http2 ? "HTTP/2 (TLS)" : "HTTP/1.1", f.total_ms.size(), tm, tw);
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc > 3 && std::string(argv[3]) == "wakeups") {
        std::printf("Bill-to-last-byte latency: %d orders of 10 items, receipt + 2 station tickets over TCP, poll every "
                    "%ds, reads together\n", orders, poll_seconds);
        std::printf("%-10s %-10s %8s | %18s | %18s\n", "backend", "wake-ups", "orders", "poll wait med/max",
                    "total med/max");
        for (int delay : {0, 100}) {
            for (bool wakeups : {false, true}) {
                const Figures f = run(delay, true, orders, poll_seconds, wakeups);
                auto [wm, ww] = median_worst(f.wait_ms);
                auto [tm, tw] = median_worst(f.total_ms);
                std::printf("%-10s %-10s %8zu | %8.0f / %5.0f ms | %8.0f / %5.0f ms\n", delay ? "+100 ms" : "at once",
                            wakeups ? "on" : "off", f.total_ms.size(), wm, ww, tm, tw);
                std::fflush(stdout);
            }
        }
        return 0;
    }
    std::printf("Bill-to-paper latency: %d orders of 10 items, receipt + 2 station tickets over TCP, poll every %ds\n",
                orders, poll_seconds);
    std::printf("%-10s %-10s %8s | %18s | %18s | %18s\n", "backend", "reads", "orders", "poll wait med/max",
                "handling med/max", "total med/max");
    for (int delay : {0, 100}) {
        for (bool parallel : {false, true}) {
            const Figures f = run(delay, parallel, orders, poll_seconds);
            auto [wm, ww] = median_worst(f.wait_ms);
            auto [hm, hw] = median_worst(f.handle_ms);
            auto [tm, tw] = median_worst(f.total_ms);
            std::printf("%-10s %-10s %8zu | %8.0f / %5.0f ms | %8.1f / %5.1f ms | %8.0f / %5.0f ms\n",
                        delay ? "+100 ms" : "at once", parallel ? "together" : "one by one", f.total_ms.size(), wm,
                        ww, hm, hw, tm, tw);
            std::fflush(stdout);
        }
    }
}
