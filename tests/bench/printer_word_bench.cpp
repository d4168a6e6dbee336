// What the printer's word costs a printout to a printer reached directly (the virtual printer on
// loopback): the bytes alone, asked before and confirmed after, and a printer already known to answer
// nothing. Figures only; nothing passes or fails here.
#include <benchmark/benchmark.h>

#include <string>

#include "printers/connection.hpp"
#include "printers/printer_word.hpp"
#include "server.hpp"

namespace {

const std::string PRINTOUT = std::string(3000, 'x') + "\nTOTAL\n\x1d\x56\x00";

void send_one(vp::Server& printer, const mb::PrinterWaits& waits) {
    auto conn = mb::open_tcp("127.0.0.1", printer.port(), 2);
    mb::deliver(*conn, PRINTOUT, "network 127.0.0.1:" + std::to_string(printer.port()), waits);
}

// As before the printer had its say: the bytes taken are the printout.
void BM_BytesOnly(benchmark::State& state) {
    mb::forget_printer_words();
    vp::Server printer([](std::string) {});
    for (auto _ : state) send_one(printer, {std::chrono::milliseconds(0), std::chrono::seconds(10)});
}
BENCHMARK(BM_BytesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Asked its status before, the process-ID response after: what every printout to a printer that
// answers costs.
void BM_AskedAndConfirmed(benchmark::State& state) {
    mb::forget_printer_words();
    vp::Server printer([](std::string) {});
    for (auto _ : state) send_one(printer, {std::chrono::seconds(1), std::chrono::seconds(10)});
}
BENCHMARK(BM_AskedAndConfirmed)->Unit(benchmark::kMillisecond)->UseRealTime();

// A printer that answers nothing, after its first contact: it is not asked again for a while.
void BM_SilentAfterFirstContact(benchmark::State& state) {
    mb::forget_printer_words();
    vp::Server printer([](std::string) {});
    printer.set_profile(vp::Profile::silent);
    send_one(printer, {std::chrono::milliseconds(300), std::chrono::seconds(10)});  // the first contact
    for (auto _ : state) send_one(printer, {std::chrono::milliseconds(300), std::chrono::seconds(10)});
}
BENCHMARK(BM_SilentAfterFirstContact)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
