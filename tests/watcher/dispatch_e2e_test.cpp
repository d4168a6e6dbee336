// A bill settled in the backend reaches real print queues: the watcher's own thread, the test
// backend over HTTP, a private cupsd with raw queues to loopback printers, and the manual TCP fallback.
#include <gtest/gtest.h>

#include "barcode_reader.hpp"
#include "connected_worker.hpp"
#include "core/loose.hpp"
#include "cups_server.hpp"
#include "escpos_decoder.hpp"
#include "iso_time.hpp"
#include "kept_paper.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "printers/discovery.hpp"
#include "printers/printer_word.hpp"
#include "printers/process.hpp"
#include "restaurant.hpp"
#include "server.hpp"
#include "watcher/printer_worker.hpp"

using mb::Json;
using namespace std::chrono_literals;

namespace {


// A printout as it reads on paper: `text` joins the decoded lines with a newline after each, so
// `has` finds a phrase within one line but not one that wrapped onto the next.
struct Paper {
    std::vector<mbtest::PrintedLine> lines;
    std::string text;
    bool has(const std::string& dish) const { return text.find(dish) != std::string::npos; }
};

Paper read_paper(const std::string& bytes) {
    Paper p;
    p.lines = mbtest::printed_lines(mbtest::decode_escpos(bytes));
    for (const auto& l : p.lines) p.text += l.text + "\n";
    return p;
}

// One bill handed to the dispatcher of a worker over `printers`; its activity as "level line".
std::vector<std::string> handle_one_bill(const std::shared_ptr<mb::Settings>& cfg,
                                         const std::vector<mb::DiscoveredPrinter>& printers, mb::WorkerOptions opt = {}) {
    // `connect()` takes the place of `start()` here, and the bill is handed over by calling
    // `_handle_order` directly, so the test needs no polling and no wait for a log line.
    struct Worker : mbtest::ConnectedWorker<Worker> {
        using ConnectedWorker::ConnectedWorker;
    };
    auto log = std::make_shared<mb::LogQueue>();
    auto worker = Worker::make(cfg, log, printers, opt);
    worker->connect();
    Json order = mbtest::restaurant_order("O1", mbtest::iso_utc());
    worker->_handle_order(order, 48);
    // The queue is drained without waiting, so this collects what was logged by the time
    // `_handle_order` returned. The first 11 characters of each line are cut and the level is put
    // in front: a success line whose rest is "   🧾 Receipt → manual fallback" becomes "success
    // 🧾 Receipt → manual fallback", the form the tests compare with.
    std::vector<std::string> lines;
    while (auto r = log->get_for(0ms)) lines.push_back(r->level + " " + r->line.substr(11));
    return lines;
}

TEST(DispatchEndToEnd, ABilledOrderPrintsOnTheRealQueuesAndTheFallback) {
    mbtest::CupsServer cups;
    mbtest::JobListener kitchen, bar, counter;
    // The queues must exist before `discover_printers()` runs below. A queue is then known as
    // "cups:" plus its name, the same key the category map uses, and the two assertions on
    // `discovered()` stop the test early if either was not found.
    cups.add_queue("Kitchen_XP80", kitchen.uri());
    cups.add_queue("Bar_58", bar.uri());

    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    auto cfg = std::make_shared<mb::Settings>();
    cfg->set("supabase_url", server.url());
    cfg->set("supabase_anon_key", server.apikey());
    cfg->set("storefront_id", "SF1");
    cfg->set("poll_seconds", 1);
    cfg->set("default_printer", "");  // the receipt goes to the manual connection
    cfg->set("manual_kind", "Network");
    cfg->set("network_host", "127.0.0.1");
    cfg->set("network_port", counter.port());
    // Two categories are mapped to stations. Asun and Table Water are expected on the receipt but
    // on neither ticket, which the checks on the papers confirm.
    cfg->set("category_printer_map", Json{{"M1", "cups:Kitchen_XP80"}, {"M2", "cups:Bar_58"}});

    auto log = std::make_shared<mb::LogQueue>();
    mb::WorkerOptions opt;
    // The worker gets 50 ms as its second to keep the test quick, yet the polling line awaited
    // below still reads 1s, after `poll_seconds`.
    opt.second = 50ms;
    auto worker = mb::PrinterWorker::create(cfg, log, mb::discover_printers(), opt);
    ASSERT_EQ(worker->discovered().count("cups:Kitchen_XP80"), 1u);
    ASSERT_EQ(worker->discovered().count("cups:Bar_58"), 1u);

    std::vector<std::string> lines;
    // Takes log lines off the queue in order until one equals `exact`, or gives up after 20 s. The
    // lines passed on the way are kept in `lines` for later checks; those after the match stay in
    // the queue. The 50 ms slices let the deadline be checked while the log is silent.
    auto wait_line = [&](const std::string& exact) {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (auto r = log->get_for(50ms)) {
                lines.push_back(r->line.substr(11));
                if (lines.back() == exact) return true;
            }
        }
        return false;
    };
    worker->start();
    ASSERT_TRUE(wait_line("🔄 Polling every 1s for new bills…"));
    // The bill is inserted after the polling line was seen, so it turns up while the watcher is
    // already running.
    server.insert("orders", mbtest::restaurant_order("O1", mbtest::iso_utc()));
    // The count is of portions, not of dishes: 1 Chapman and 3 Star Beer make "Bar x4".
    ASSERT_TRUE(wait_line("   🍳 Kitchen ticket → Bar_58  [Bar x4]"));
    worker->stop();
    EXPECT_TRUE(worker->wait_ended(10s));
    // `lines` ends at the bar ticket, so this also requires that the receipt was logged before it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "   🧾 Receipt → manual fallback"), lines.end());

    // Delivery to a listener runs apart from the worker's log, so each is waited for. The size
    // checks come before the indexing below, which would be out of range on an empty list.
    const auto receipts = counter.wait_jobs(1);
    const auto kitchen_jobs = kitchen.wait_jobs(1);
    const auto bar_jobs = bar.wait_jobs(1);
    ASSERT_EQ(receipts.size(), 1u);
    ASSERT_EQ(kitchen_jobs.size(), 1u);
    ASSERT_EQ(bar_jobs.size(), 1u);

    const Paper receipt = read_paper(receipts[0]);
    for (const char* dish : {"Jollof Rice", "Fried Plantain", "Chapman", "Star Beer", "Asun", "Table Water"})
        EXPECT_TRUE(receipt.has(dish)) << dish;
    EXPECT_FALSE(receipt.has("Suya"));  // voided
    // The barcode is taken to be the first image on the receipt; another image printed above it
    // would be decoded in its place. It must read back as the order's id.
    const auto code = std::find_if(receipt.lines.begin(), receipt.lines.end(), [](const auto& l) { return l.is_image; });
    ASSERT_NE(code, receipt.lines.end());
    EXPECT_EQ(mbtest::decode_barcode(code->image), "O1");

    const Paper k = read_paper(kitchen_jobs[0]), b = read_paper(bar_jobs[0]);
    EXPECT_TRUE(k.has("Kitchen_XP80") && k.has("-- Kitchen --") && k.has("2 x Jollof Rice") && k.has("1 x Fried Plantain"));
    EXPECT_TRUE(b.has("Bar_58") && b.has("-- Bar --") && b.has("1 x Chapman") && b.has("3 x Star Beer"));
    for (const char* elsewhere : {"Chapman", "Star Beer", "Asun", "Table Water", "TOTAL"}) EXPECT_FALSE(k.has(elsewhere));
    for (const char* elsewhere : {"Jollof Rice", "Asun", "Table Water", "TOTAL"}) EXPECT_FALSE(b.has(elsewhere));

    // Nothing more arrives: one receipt and one ticket per station.
    std::this_thread::sleep_for(300ms);
    // The sum covers the three listeners together. Each had one job above, so 3 means that none
    // received a second.
    EXPECT_EQ(counter.jobs().size() + kitchen.jobs().size() + bar.jobs().size(), 3u);
}

// A spooled job counts only once CUPS says it printed. A queue that is stopped (as CUPS stops a USB queue
// whose printer is off) is sent no job at all; a job its printer does not take is cancelled after
// spool_timeout_seconds. Either way the ticket fails over to the default printer under a banner, and
// nothing comes out later at the station.
struct HeldCase {
    // Becomes the last part of the test's name through the generator below, so it must be unique
    // and made of letters, digits or underscores, as GoogleTest requires.
    std::string name;
    // True stops the queue before the bill is handled; false leaves it running but points it at a
    // port where no printer listens.
    bool stop_queue;
    std::string failure;  // how the failure line goes on, and what it says further on
    std::string then;
};

class HeldSpoolJob : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldSpoolJob, IsCancelledAndTheTicketFailsOverOnce) {
    mbtest::CupsServer cups;
    mbtest::JobListener kitchen, counter;
    // The port of a listener that is destroyed at the end of the next block, which leaves a number
    // the test itself no longer listens on.
    int nobody;
    { mbtest::Listener gone; nobody = gone.port(); }
    // In the stopped case the queue leads to a working listener, so what holds the ticket back is
    // the state of the queue and not the printer.
    cups.add_queue("Kitchen_XP80", GetParam().stop_queue ? kitchen.uri() : "socket://127.0.0.1:" + std::to_string(nobody));
    cups.add_queue("Front_80", counter.uri());
    if (GetParam().stop_queue) {
        // The reason given with -r is expected back in the failure line, as "stopped (Printer is
        // off)". The queue has to be stopped before the bill is handled, or the ticket would
        // simply print.
        ASSERT_EQ(mb::run_process({"cupsdisable", "-r", "Printer is off", "Kitchen_XP80"}, false, 20s).exit_status, 0);
    }

    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    auto cfg = mbtest::restaurant_settings(server);
    cfg->set("default_printer", "cups:Front_80");
    cfg->set("category_printer_map", Json{{"M1", "cups:Kitchen_XP80"}});
    // Bounds how long the job for the silent printer may stay in its queue before it is cancelled,
    // and so how long that case takes.
    cfg->set("spool_timeout_seconds", 2);
    const auto lines = handle_one_bill(cfg, mb::discover_printers());
    // `rfind` with position 0 can match at the start alone, so this is a prefix test.
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("error    ❌ Ticket failed for Kitchen_XP80: ", 0) == 0;
    });
    ASSERT_NE(failed, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(failed->find("error    ❌ Ticket failed for Kitchen_XP80: " + GetParam().failure), 0u) << *failed;
    EXPECT_NE(failed->find(GetParam().then), std::string::npos) << *failed;
    // The failover line must come directly after the failure line. This assertion ends the test if
    // there is none, before the iterator past the end would be read.
    ASSERT_NE(failed + 1, lines.end());
    EXPECT_EQ(*(failed + 1), "warn    ↪ Printed on Front_80 instead, under a \"FOR KITCHEN_XP80\" banner; the Kitchen_XP80 copy "
                             "is not tried again.");

    // The receipt and the ticket's copy, under its banner, on the default printer; nothing twice.
    const auto front = counter.wait_jobs(2);
    ASSERT_EQ(front.size(), 2u);
    // The receipt goes out before the tickets, so the second job on the default printer is the
    // ticket's copy.
    const Paper copy = read_paper(front[1]);
    EXPECT_TRUE(copy.has("FOR KITCHEN_XP80") && copy.has("please take it there") && copy.has("2 x Jollof Rice")) << copy.text;
    // Starting the queue again gives a job left in it the chance to print; without this the check
    // for a silent kitchen would prove little.
    if (GetParam().stop_queue) {
        ASSERT_EQ(mb::run_process({"cupsenable", "Kitchen_XP80"}, false, 20s).exit_status, 0);
    }
    EXPECT_TRUE(kitchen.wait_jobs(1, 2s).empty()) << "the cancelled job printed after all";
    EXPECT_EQ(counter.jobs().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cups, HeldSpoolJob,
                         ::testing::Values(HeldCase{"StoppedQueue", true,
                                                    "the print queue Kitchen_XP80: stopped (Printer is off); restart it "
                                                    "with cupsenable Kitchen_XP80 once the printer is back",
                                                    ""},
                                           HeldCase{"PrinterNotAnswering", false,
                                                    "the print queue Kitchen_XP80 did not print job ",
                                                    "; the job was cancelled, so it cannot print later"}),
                         [](const ::testing::TestParamInfo<HeldCase>& held) { return held.param.name; });

TEST(DispatchEndToEnd, APrinterThatAnswersLateWithinTheSpoolTimeIsNoFailure) {
    mbtest::CupsServer cups;
    mbtest::Listener kitchen;
    mbtest::JobListener counter;
    cups.add_queue("Kitchen_XP80", "socket://127.0.0.1:" + std::to_string(kitchen.port()));
    cups.add_queue("Front_80", counter.uri());
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    auto cfg = mbtest::restaurant_settings(server);
    cfg->set("default_printer", "cups:Front_80");
    cfg->set("category_printer_map", Json{{"M1", "cups:Kitchen_XP80"}});
    // Well above the 2 s the printer is late, so the job is still being waited for when the
    // printer takes it.
    cfg->set("spool_timeout_seconds", 15);
    // The printer takes its connection only after a while.
    std::thread late([&] {
        std::this_thread::sleep_for(2s);
        kitchen.read_all(20000);
    });
    const auto lines = handle_one_bill(cfg, mb::discover_printers());
    // The order matters: once `late` has ended, `read_all` has been called, and after
    // `kitchen.join()` the received bytes can be read without racing the reader.
    late.join();
    kitchen.join();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "success    🍳 Kitchen ticket → Kitchen_XP80  [Kitchen x3]"), lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(read_paper(kitchen.received).has("2 x Jollof Rice"));
    // The arrow marks a failover line, so none may appear; the default printer gets the receipt
    // and nothing else.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("↪") != std::string::npos; }), 0);
    EXPECT_EQ(counter.wait_jobs(1).size(), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.jobs().size(), 1u) << "no failover copy";
}

// A printer reached directly is asked before each printout whether it can print, and confirms each one
// it printed; the virtual printer answers as a real one does.
struct StatusCase {
    vp::State state;
    std::string failure;  // empty: every printout printed
};

class PrinterStatusBeforePrintout : public ::testing::TestWithParam<StatusCase> {};

TEST_P(PrinterStatusBeforePrintout, APrinterThatNeedsCareIsSentNothingAndSaysWhatItNeeds) {
    // What was learned about a printer is looked up by its address, outside any worker, so it
    // would outlast the case that learned it. Forgetting it makes the confirmation checked below a
    // result of this run.
    mb::forget_printer_words();
    mbtest::KeptPaper kept;
    vp::Server& printer = kept.printer;
    printer.set_state(GetParam().state);

    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    auto cfg = mbtest::restaurant_settings(server);
    mbtest::print_to_loopback(*cfg, printer.port());
    mb::WorkerOptions opt;
    opt.printer_status_wait = mb::PRINTER_STATUS_WAIT;
    opt.printer_confirm_wait = 2s;
    const auto lines = handle_one_bill(cfg, {}, opt);
    // The printer may still be working on the last bytes when the worker returns, so the sheets
    // are read after it is idle.
    ASSERT_TRUE(printer.wait_idle(5s));
    const std::vector<std::string> jobs = kept.sheets();
    if (GetParam().failure.empty()) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "success    🧾 Receipt → manual fallback"), lines.end())
            << ::testing::PrintToString(lines);
        // The questions and the confirmations never reach paper.
        ASSERT_EQ(jobs.size(), 3u);
        // In ESC/POS, DLE EOT (10 04) asks for the printer's status and GS ( H (1D 28 48) asks it
        // to confirm a printout. Both travel on the same connection as the text, so the sheets are
        // searched for either.
        for (const auto& job : jobs) {
            EXPECT_EQ(job.find("\x10\x04"), std::string::npos);
            EXPECT_EQ(job.find("\x1d\x28\x48"), std::string::npos);
        }
        EXPECT_NE(read_paper(jobs[0]).text.find("TOTAL"), std::string::npos);
        // The key is built from the connection's kind, host and port. The printer answered by
        // process id, so later printouts can be confirmed the same way.
        EXPECT_EQ(mb::printer_word("network 127.0.0.1:" + std::to_string(printer.port())).confirm,
                  mb::Confirmation::process_id);
    } else {
        const bool said = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("the printer reports " + GetParam().failure) != std::string::npos;
        });
        EXPECT_TRUE(said) << ::testing::PrintToString(lines);
        EXPECT_TRUE(jobs.empty()) << "nothing was sent to it";
        // An empty list of sheets is not enough: bytes taken but not yet printed could come out
        // once the paper is loaded or the cover closed.
        EXPECT_EQ(printer.held_bytes(), 0u) << "nothing waits inside it to come out later";
    }
}

// Paper near its end is expected to print like a ready printer; paper out and an open cover hold
// the printouts back.
INSTANTIATE_TEST_SUITE_P(States, PrinterStatusBeforePrintout,
                         ::testing::Values(StatusCase{vp::State::ready, ""}, StatusCase{vp::State::paper_near_end, ""},
                                           StatusCase{vp::State::paper_out, "paper out — load a new paper roll"},
                                           StatusCase{vp::State::cover_open, "cover open — close the cover"}));

TEST(DispatchEndToEnd, APrinterThatNeverAnswersIsAskedOnceNotBeforeEveryPrintout) {
    mb::forget_printer_words();
    mbtest::JobListener counter;  // takes jobs, answers nothing
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    auto cfg = mbtest::restaurant_settings(server);
    mbtest::print_to_loopback(*cfg, counter.port());
    mb::WorkerOptions opt;
    opt.printer_status_wait = 300ms;
    // `handle_one_bill` would make a new worker for each bill; here one worker handles both, so
    // the second bill follows the first's unanswered question.
    struct Worker : mbtest::ConnectedWorker<Worker> {
        using ConnectedWorker::ConnectedWorker;
    };
    auto worker = Worker::make(cfg, std::make_shared<mb::LogQueue>(), {}, opt);
    worker->connect();
    for (int bill = 0; bill < 2; ++bill) {
        Json order = mbtest::restaurant_order("O1", mbtest::iso_utc());
        worker->_handle_order(order, 48);
    }
    const auto jobs = counter.wait_jobs(7, 1s);  // time for a printout too many to arrive
    // Each bill gives a receipt and two tickets, so two bills give 2 x 3 = 6.
    ASSERT_EQ(jobs.size(), 6u) << "six printouts to the one manual printer";
    // The one question went with the first printout; the printouts are whole, as sent.
    EXPECT_EQ(jobs[0].rfind(std::string("\x10\x04\x01", 3), 0), 0u);
    // Starts at 1 because the question leads job 0. The two-byte search finds a status question of
    // any kind, whatever its third byte.
    for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].find(std::string("\x10\x04", 2)), std::string::npos);
}

}  // namespace
