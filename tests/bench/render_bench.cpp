// What rendering costs: a 30-item receipt with logo and barcode, a kitchen ticket, the text preview.
#include <benchmark/benchmark.h>

#include "backend/lookups.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"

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

}  // namespace

BENCHMARK(BM_RenderReceipt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderKitchenTicket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPreviewText)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
