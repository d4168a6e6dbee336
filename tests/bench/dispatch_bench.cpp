// What one order costs the dispatcher: 10 items over 3 stations, the test backend on loopback
// (answering at once, then after 50 ms a request as a distant backend would), with the order's reads
// issued one by one and then together, and every printout
// delivered over TCP to a loopback printer.
#include <benchmark/benchmark.h>

#include "connected_worker.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"

namespace {

class BenchWorker : public mbtest::ConnectedWorker<BenchWorker> {
public:
    using ConnectedWorker::ConnectedWorker;
};

void BM_DispatchOrder(benchmark::State& state) {
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    auto big = mbtest::restaurant_big_order("B1", "2026-12-16T12:00:00+00:00", 10);
    server.insert("orders", big.order);
    for (auto& item : big.items) server.insert("order_items", item);

    mbtest::JobListener printer;
    auto cfg = std::make_shared<mb::Settings>();
    cfg->set("supabase_url", server.url());
    cfg->set("supabase_anon_key", server.apikey());
    cfg->set("storefront_id", "SF1");
    cfg->set("default_printer", "");
    cfg->set("manual_kind", "Network");
    cfg->set("network_host", "127.0.0.1");
    cfg->set("network_port", printer.port());
    // Keys outside the printer table go over the manual TCP connection: three stations and the receipt.
    cfg->set("category_printer_map", mb::Json{{"M1", "tcp:kitchen"}, {"M2", "tcp:bar"}, {"M3", "tcp:grill"}});

    auto log = std::make_shared<mb::LogQueue>();
    mb::WorkerOptions options;
    options.parallel_reads = state.range(1) != 0;
    auto worker = BenchWorker::make(cfg, log, {}, options);
    worker->connect();
    server.set_delay(std::chrono::milliseconds(state.range(0)));
    server.reset_counters();

    std::size_t orders = 0;
    for (auto _ : state) {
        mb::Json order = big.order;
        worker->_handle_order(order, 48);
        ++orders;
        state.PauseTiming();
        while (log->get_for(std::chrono::milliseconds(0))) {
        }
        state.ResumeTiming();
    }
    const auto jobs = printer.wait_jobs(4 * orders, std::chrono::seconds(10));
    state.counters["queries/order"] = double(server.request_count()) / double(orders);
    state.counters["sends/order"] = double(jobs.size()) / double(orders);
    state.counters["connections"] = double(server.connection_count());
}

}  // namespace

// Arguments: milliseconds per request, then whether the order's reads go out together (1) or one by one (0).
BENCHMARK(BM_DispatchOrder)->ArgNames({"delay_ms", "parallel"})->ArgsProduct({{0, 50}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
