// What rendering costs: a 30-item receipt with logo and barcode, a kitchen ticket, the text preview,
// and receipts whose names are drawn (text_as_image) against the same receipt sent as text.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "render/escpos.hpp"

#include "backend/lookups.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"
#include "render/text_drawer.hpp"
#include "script_samples.hpp"

namespace {

struct Fixture {
    mb::SamplePayload s = mb::sample_payload();
    std::vector<mb::Json> items;
    mb::Json bill = mb::DEFAULT_BILL_SETTINGS();
    mb::GrayImage logo{240, 80, 255};
    mb::Json bank = {{"bank_name", "GTB"}, {"account_number", "0011223344"}, {"account_name", "Demo"}};
    Fixture() {
        for (int i = 0; i < 30; ++i)
            items.push_back(mb::Json{{"item_name", "Dish number " + std::to_string(i + 1)},
                                     {"quantity", 1 + i % 3},
                                     {"price", 500 + 125 * i}});
        bill["show_logo"] = true;
        bill["show_barcode"] = true;
        bill["show_account_details"] = true;
        for (int y = 20; y < 60; ++y)
            for (int x = 20; x < 220; ++x) logo.at(x, y) = 0;
    }
};

void BM_RenderReceipt(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto bytes = mb::render_to_bytes(mb::render_receipt, f.s.order, f.items, f.s.vendor, f.bill,
                                         std::optional<mb::Json>(f.bank), 48, std::optional<mb::GrayImage>(f.logo));
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_RenderKitchenTicket(benchmark::State& state) {
    Fixture f;
    std::vector<mb::Json> ticket(f.items.begin(), f.items.begin() + 10);
    for (auto _ : state) {
        auto bytes = mb::render_to_bytes(mb::render_kitchen_ticket, f.s.order, ticket, std::string("Kitchen"), 48);
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_RenderPreviewText(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto text = mb::render_preview_text(f.s.order, f.items, f.s.vendor, f.bill, f.bank, 48);
        benchmark::DoNotOptimize(text);
    }
}

// The sample receipt with a Yoruba vendor and six Yoruba dishes (arg 0), or an Arabic guest and a
// Chinese and an Arabic dish (arg 1); under "auto" (range 1 = 0) or as today's all-text bytes ("never").
void BM_RenderScriptReceipt(benchmark::State& state) {
    const mbtest::ScriptOrder s = state.range(0) == 0 ? mbtest::yoruba_order() : mbtest::world_order();
    const mb::TextAsImage mode = state.range(1) == 0 ? mb::TextAsImage::automatic : mb::TextAsImage::never;
    const mb::Json bill = mb::DEFAULT_BILL_SETTINGS();
    for (auto _ : state) {
        auto bytes = mb::customer_receipt_bytes(s.order, s.items, s.vendor, bill, std::nullopt, 48, std::nullopt, false, mode);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel(std::string(state.range(0) == 0 ? "yoruba" : "arabic+chinese") +
                   (state.range(1) == 0 ? ", auto" : ", never (all text)"));
}

// The first drawn line of a fresh start: finding the fonts and opening them included.
void BM_FirstDrawnLineCold(benchmark::State& state) {
    for (auto _ : state) {
        mb::TextDrawer fonts;
        auto img = fonts.draw({{"1 x Ẹ̀fọ́ Rírò", 0}}, 576, {});
        benchmark::DoNotOptimize(img);
    }
}

// A vendor address of N characters with one Yoruba letter in it, drawn in bands as a receipt draws it,
// by a drawer of its own (nothing kept from an earlier run). The peak resident size it reached is
// reported beside the time (the process's peak: run this benchmark alone for a clean figure).
void BM_DrawnLongLine(benchmark::State& state) {
    std::string line = "Ọ";
    while (line.size() < static_cast<std::size_t>(state.range(0))) line += "Lekki Phase One Road ";
    line.resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        mb::BufferWriter w(mb::TextAsImage::automatic, 48);
        w.text(line + "\n");
        benchmark::DoNotOptimize(w.collected_bytes());
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_MB"] = double(u.ru_maxrss) / 1024.0;
}

}  // namespace

BENCHMARK(BM_DrawnLongLine)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RenderScriptReceipt)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstDrawnLineCold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RenderReceipt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderKitchenTicket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPreviewText)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
