// The print journal of a busy restaurant: 100,000 bills (1,000 a day for 100 days), each a receipt with a
// logo and two kitchen tickets, tidied up each day as the listening agent does. Prints the journal's size,
// then times the reads the agent repeats (the Printouts tab's list and badge every 2 s, a printer's queue,
// a claim) on it. Also counts the commits (each a wait for the disk) one bill costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "backend/lookups.hpp"
#include "render/image.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"
#include "temp_dir.hpp"
#include "watcher/journal.hpp"
#include "watcher/printout_owner.hpp"

namespace {

using namespace std::chrono_literals;

struct Busy {
    mbtest::TempDir dir;
    std::filesystem::path path = dir / "journal.db";
    std::unique_ptr<mb::Journal> journal;
    std::string receipt, ticket;
    mb::UtcTime now;

    Busy() {
        mb::SamplePayload s = mb::sample_payload();
        mb::Json bill = mb::DEFAULT_BILL_SETTINGS();
        bill["show_logo"] = true;
        bill["show_barcode"] = true;
        // The brand mark as a vendor's logo, prepared as the agent prepares one.
        const mb::GrayImage logo = mb::prepare_logo(mbtest::read_file(MB_LOGO_PNG));
        receipt = mb::render_to_bytes(mb::render_receipt, s.order, s.items, s.vendor, bill, std::nullopt, 48,
                                      std::optional<mb::GrayImage>(logo));
        std::vector<mb::Json> three(s.items.begin(), s.items.begin() + std::min<std::size_t>(3, s.items.size()));
        ticket = mb::render_to_bytes(mb::render_kitchen_ticket, s.order, three, std::string("Kitchen"), 48);

        mb::Journal::Options o;
        o.durable = false;  // the size does not depend on it; building it does
        journal = mb::Journal::open(path, o).journal;
        const mb::UtcTime first = mb::UtcTime(std::chrono::seconds(1'800'000'000));
        int bill_no = 0;
        for (int day = 0; day < 100; ++day) {
            const mb::UtcTime morning = first + std::chrono::hours(24 * day);
            journal->transaction([&] {
                for (int i = 0; i < 1000; ++i, ++bill_no) {
                    const mb::UtcTime at = morning + std::chrono::seconds(i * 40);
                    const std::string id = "B" + std::to_string(bill_no);
                    journal->bill_handled(id, mb::iso8601_utc(at), at, at);
                    for (const auto& [what, station] : {std::pair<std::string, std::string>{"receipt", "front"},
                                                        {"ticket", "kitchen"}, {"ticket", "bar"}}) {
                        mb::JournalPrintout p;
                        p.order_id = id;
                        p.stamp = mb::iso8601_utc(at);
                        p.stamp_utc = at;
                        p.what = what;
                        p.station = station;
                        p.printer_key = station;
                        p.slot = mb::slot_of(what, what == "receipt" ? "" : station);
                        p.bytes = what == "receipt" ? receipt : ticket;
                        p.plain = true;
                        p.state = mb::PrintoutState::printed;
                        p.created = at;
                        p.demand_at = at;
                        p.printed_at = at;
                        p.attempts = 1;
                        journal->insert_printout(p);
                    }
                }
            });
            journal->prune(morning + std::chrono::hours(23), std::chrono::hours(24 * 14), std::chrono::hours(24 * 30));
        }
        now = first + std::chrono::hours(24 * 100);
        // A printer down at the end: twenty printouts wait for it.
        for (int i = 0; i < 20; ++i) {
            mb::JournalPrintout p;
            p.order_id = "W" + std::to_string(i);
            p.stamp = mb::iso8601_utc(now);
            p.stamp_utc = now;
            p.what = "ticket";
            p.station = "bar";
            p.printer_key = "bar";
            p.slot = "ticket:bar";
            p.bytes = ticket;
            p.plain = true;
            p.state = mb::PrintoutState::failed;
            p.created = now;
            p.next_try = now + 1min;
            p.first_failure = now;
            journal->insert_printout(p);
        }
    }
    double megabytes() {
        journal.reset();  // a checkpoint at close folds the write-ahead log into the file
        mb::Journal::Options o;
        o.durable = false;
        journal = mb::Journal::attach(path, o);
        std::uintmax_t total = 0;
        for (const char* part : {"", "-wal", "-shm"}) {
            std::error_code ec;
            const auto n = std::filesystem::file_size(path.string() + part, ec);
            if (!ec) total += n;
        }
        return static_cast<double>(total) / (1024 * 1024);
    }
};

Busy& busy() {
    static Busy b;
    static const bool said = [] {
        std::printf("journal after 100,000 bills (1,000 a day, tidied daily): %.1f MB; a receipt is %zu bytes, a "
                    "ticket %zu\n",
                    b.megabytes(), b.receipt.size(), b.ticket.size());
        return true;
    }();
    (void)said;
    return b;
}

void BM_PrintoutsTabList(benchmark::State& state) {
    auto& b = busy();
    for (auto _ : state) benchmark::DoNotOptimize(b.journal->recent_printouts(500));
}

void BM_PrintoutsTabBadge(benchmark::State& state) {
    auto& b = busy();
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.journal->problem_count());
        benchmark::DoNotOptimize(b.journal->waiting_printers());
    }
}

void BM_PrinterQueue(benchmark::State& state) {
    auto& b = busy();
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.journal->queued_printers());
        benchmark::DoNotOptimize(b.journal->queue_for("bar"));
    }
}

// A new bill's printout recorded and claimed in one transaction, as the owner does: its slot's rows read,
// the row inserted, the compare-and-set.
void BM_RecordAndClaim(benchmark::State& state) {
    auto& b = busy();
    int n = 0;
    for (auto _ : state) {
        b.journal->transaction([&] {
            mb::JournalPrintout p;
            p.order_id = "N" + std::to_string(n++);
            p.stamp = mb::iso8601_utc(b.now);
            p.stamp_utc = b.now;
            p.what = "receipt";
            p.station = "front";
            p.printer_key = "front";
            p.slot = "receipt";
            p.bytes = b.receipt;
            p.plain = true;
            p.created = b.now;
            benchmark::DoNotOptimize(b.journal->slot_rows(p.order_id, p.slot));
            p.id = b.journal->insert_printout(p);
            benchmark::DoNotOptimize(b.journal->claim(p, "1:bench", b.now, "", false));
        });
    }
}

BENCHMARK(BM_PrintoutsTabList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintoutsTabBadge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrinterQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordAndClaim)->Unit(benchmark::kMillisecond);

// The commits one bill costs, on a journal that waits for the disk at each: a receipt only, and a receipt
// with two tickets, each to a printer that takes it.
void say_commits() {
    for (const int tickets : {0, 2}) {
        mbtest::TempDir dir;
        auto journal = mb::Journal::open(dir / "journal.db").journal;
        mb::PrintoutOwner::Hooks h;
        h.send = [](const mb::JournalPrintout&, std::string_view) { return mb::SendResult{}; };
        h.settings = [] { return mb::read_agent_settings(mb::Json::object()); };
        mb::PrintoutOwner::Options o;
        o.mode = mb::PrintoutOwner::Mode::stepped;
        mb::PrintoutOwner owner(*journal, h, o);
        mb::BillPlan plan;
        plan.order_id = "O1";
        plan.stamp = "2027-01-01T12:00:00Z";
        plan.mark = mb::UtcTime(std::chrono::seconds(1'800'000'000));
        plan.printouts.push_back({"receipt", "", "Front", "front", "receipt bytes", ""});
        for (int t = 0; t < tickets; ++t) {
            const std::string key = "station" + std::to_string(t);
            plan.printouts.push_back({"ticket", key, key, key, "ticket bytes", "Kitchen x1"});
        }
        const auto before = journal->commits();
        owner.submit(plan);
        const auto before_first_byte = journal->commits() - before;
        for (const std::string& key : owner.printers_with_work()) owner.step(key);
        std::printf("a bill of %d printout(s): %lld commit(s) before its first byte goes out, %lld in all\n",
                    1 + tickets, static_cast<long long>(before_first_byte),
                    static_cast<long long>(journal->commits() - before));
    }
}

}  // namespace

int main(int argc, char** argv) {
    say_commits();
    benchmark::Initialize(&argc, argv);
    busy();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
