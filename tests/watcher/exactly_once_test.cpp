// Every printout exactly once across restarts, crashes and a second agent: the real watcher loop and
// dispatcher on one print journal, with printers that record what reached them or refuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/loose.hpp"
#include "core/platform.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "render/receipt.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"
#include "watcher/journal.hpp"
#include "watcher/printer_worker.hpp"
#include "journalled_worker.hpp"

using mb::Journal;
using mb::Json;
using namespace std::chrono_literals;

namespace {

using mbtest::Paper;
using mbtest::PaperWorker;

class ExactlyOnce : public mbtest::JournalledWorkerTest {
protected:
    // As a last run leaves it: O1, settled `age` ago, handed back after a passing fault and pending; O4
    // printed after it and is the newest bill handled. The first start leaves its mark before. Gives now.
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> left_pending_behind_a_newer_bill(
        std::chrono::minutes age) {
        start();
        stop();
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        const std::string s1 = mbtest::iso_utc(now - age), s4 = mbtest::iso_utc(now - 10s);
        settle("O1", s1);
        settle("O4", s4);
        auto j = mb::Journal::open(journal()).journal;
        j->bill_pending("O1", s1, now - age, now - age);
        j->bill_handled("O4", s4, now - 10s, now - 10s);
        j->set_mark(now - 10s);
        return now;
    }
    static std::map<std::string, std::vector<Paper>> by_printer(const std::vector<Paper>& all) {
        std::map<std::string, std::vector<Paper>> out;
        for (const auto& p : all) out[p.key].push_back(p);
        return out;
    }
};

// A bill the last run handed back after a passing fault is finished at the next start, even though a
// newer bill was handled after it.
TEST_F(ExactlyOnce, ABillLeftUnfinishedIsFinishedAtTheNextStartWhateverItsStamp) {
    const auto now = left_pending_behind_a_newer_bill(20min);
    mb::Journal::open(journal()).journal->bill_retry("O1", "HTTP 503", now - 19min, now - 19min + 5s);
    start();
    EXPECT_EQ(wait_paper(3).size(), 3u) << "the receipt and both tickets of O1";
    ASSERT_TRUE(wait_prefix("⏮ Order #O1: its printing was not finished when the agent stopped; finishing it now."));
    let_polls_pass();
    drain();
    EXPECT_EQ(paper().size(), 3u) << "O4 was handled already";
    EXPECT_EQ(count("📥 [QUEUED] Order #O4"), 0u);
    EXPECT_EQ(count("⏭"), 0u);
}

// Its first try in the new run fails too: it stays the journal's to finish, at its next try, however many
// newer bills were handled meanwhile (it was once dropped, older than the mark and no longer "left over").
TEST_F(ExactlyOnce, ABillLeftUnfinishedThatFailsAgainIsTriedAgainWhenDue) {
    left_pending_behind_a_newer_bill(2min);
    server.fail_table("order_items", 503, "chaos");
    mb::WorkerOptions opt = options();
    opt.order_retry_waits = {300ms};
    worker = PaperWorker::make(cfg, log, opt, printers);
    worker->start();
    ASSERT_TRUE(wait_prefix("❌ Print failed for Order #O1"));
    server.clear_failures();
    EXPECT_EQ(wait_paper(3).size(), 3u) << "the receipt and both tickets of O1, at its next try";
    let_polls_pass();
    drain();
    EXPECT_EQ(paper().size(), 3u);
    EXPECT_EQ(count("⏮ Order #O1: settled at"), 0u) << "no catch-up line for a bill the journal finishes";
}

// A bill waiting minutes for its next try after a backend fault is tried at once when the agent starts
// again, and prints.
TEST_F(ExactlyOnce, AStartTriesAWaitingBillAtOnce) {
    order_retry_waits = {5min};
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::string stamp = mbtest::iso_utc(now - 2min);
    settle("O1", stamp);
    {
        auto j = Journal::open(journal()).journal;
        j->bill_pending("O1", stamp, now - 2min, now - 2min);
        j->bill_retry("O1", "HTTP 503", now - 1min, now + 4min);
    }
    start();
    EXPECT_EQ(wait_paper(3, 10s).size(), 3u) << "it waited for the try the last run had planned";
}

// More bills than a page share one stamp, settled while the agent was off: the catch-up pages through
// them on the backend's own query, each prints once, and the paging ends.
TEST_F(ExactlyOnce, BillsSharingAStampPastAPageAreCaughtUpOnceEach) {
    start();
    stop();
    const std::string stamp = mbtest::iso_utc();
    for (int i = 0; i < 120; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "S%03d", i);
        server.insert("orders", mbtest::restaurant_order(id, stamp));
    }
    const std::size_t before = server.request_count("orders");
    start();
    EXPECT_EQ(wait_paper(120, 30s).size(), 120u);
    let_polls_pass();
    EXPECT_EQ(paper().size(), 120u) << "a bill printed twice";
    EXPECT_LT(server.request_count("orders") - before, 40u) << "the same page was asked for again and again";
}

// Back within catch_up_minutes of the last poll: a bill settled while the agent was away prints however
// long ago it was settled (here more than catch_up_minutes before the start).
TEST_F(ExactlyOnce, ABillSettledJustBeforeAShortAbsencePrintsWhateverItsAge) {
    cfg->set("catch_up_minutes", 2);
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    start();
    let_polls_pass();
    stop();
    settle("O1", mbtest::iso_utc(now - 5min));
    start();
    EXPECT_TRUE(wait_prefix("⏮ Order #O1: settled at "));
    EXPECT_EQ(wait_paper(3).size(), 3u);
}

// The tries of a bill go on across a restart: one first failing 40 minutes ago is given up at its next.
TEST_F(ExactlyOnce, TriesGoOnAcrossARestart) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::string stamp = mbtest::iso_utc(now - 41min);
    settle("O1", stamp);
    {
        auto j = Journal::open(journal()).journal;
        j->bill_pending("O1", stamp, now - 41min, now - 41min);
        for (int i = 0; i < 5; ++i) j->bill_retry("O1", "HTTP 503", now - 40min + i * 5min, now - 39min + i * 5min);
    }
    server.fail_table("order_items", 503, "still down");
    start();
    ASSERT_TRUE(wait_prefix("⚠ Order #O1: gave up after 6 tries over 40 min; it prints again only when its bill is "
                            "sent again."));
    server.clear_failures();
    let_polls_pass();
    EXPECT_TRUE(paper().empty());
    stop();
    EXPECT_EQ(Journal::open(journal()).journal->bill("O1")->state, mb::BillState::given_up);
}

// Stop while a network printer refuses: its wake-up wait ends at once, the watcher stops within moments,
// and the bill waits in the journal until the printer is back at the next start.
TEST_F(ExactlyOnce, AStopCutsThePrintersWakeUpWaitShortAndTheBillWaitsForTheNextStart) {
    printers->real = true;
    int port = 0;
    {
        mbtest::JobListener gone;  // a port nobody listens on once this closes
        port = gone.port();
    }
    mbtest::print_to_loopback(*cfg, port);
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   📦 Routing breakdown:"));
    std::this_thread::sleep_for(300ms);  // in the receipt's wake-up wait (20 s)
    const auto asked = std::chrono::steady_clock::now();
    worker->stop();
    ASSERT_TRUE(worker->wait_ended(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the wake-up wait went on";
    worker.reset();
    drain();
    EXPECT_EQ(count("⏸ Order #O1: the agent stopped before all its printouts went out; the rest print at the next start."), 1u);
    EXPECT_EQ(count("⏹  Stopped."), 1u);
    // Its printouts are the journal's to finish: the bill is not read again.
    EXPECT_EQ(Journal::open(journal()).journal->bill("O1")->state, mb::BillState::handled);

    mbtest::JobListener printer;
    mbtest::print_to_loopback(*cfg, printer.port());
    start();
    EXPECT_EQ(printer.wait_jobs(3).size(), 3u) << "the receipt and both tickets, at the next start";
    ASSERT_TRUE(wait_prefix("⏮ Order #O1: its printing was not finished when the agent stopped; finishing it now."));
}

// A long absence leaves more bills than one poll reads: every one prints, once.
TEST_F(ExactlyOnce, CatchUpIsNotLimitedToOnePollsRows) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    Journal::open(journal()).journal->set_mark(now - 10min);  // the last run stopped 10 minutes ago
    for (int i = 0; i < 25; ++i) settle("C" + std::to_string(i), mbtest::iso_utc(now - 9min + std::chrono::seconds(i)));
    start();
    EXPECT_EQ(wait_paper(75, 30s).size(), 75u);
    ASSERT_TRUE(wait_prefix("⏮ Order #", 25));
    let_polls_pass();
    drain();
    EXPECT_EQ(paper().size(), 75u);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "📥 [QUEUED] Order #C" + std::to_string(i)), 1) << i;
}

// A station whose printer was off got no ticket yet; the bill is sent again across a restart: its first
// ticket, when the printer is back, is no reprint; the other printouts of the bill sent again are.
TEST_F(ExactlyOnce, TheMarkBelongsToEachPrintoutNotToTheOrder) {
    retry_waits = {300ms};
    start();
    {
        std::lock_guard lk(printers->mu);
        printers->refusing.insert("tcp:bar");
    }
    settle("O1");
    ASSERT_EQ(wait_paper(2).size(), 2u);
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for"));
    {
        std::lock_guard lk(printers->mu);
        printers->refusing.clear();
    }
    stop();
    start();  // across a restart, too
    send_again("O1");
    const auto all = by_printer(wait_paper(6));
    ASSERT_EQ(all.at("").size(), 2u);
    ASSERT_EQ(all.at("tcp:kitchen").size(), 2u);
    ASSERT_EQ(all.at("tcp:bar").size(), 2u) << "the first bill's ticket, then the one sent again";
    EXPECT_FALSE(all.at("").front().marked());
    EXPECT_TRUE(all.at("").back().marked()) << "the receipt reached paper before";
    EXPECT_TRUE(all.at("tcp:kitchen").back().marked());
    EXPECT_FALSE(all.at("tcp:bar").front().marked()) << "the bar's first ticket";
    EXPECT_TRUE(all.at("tcp:bar").back().marked());
    EXPECT_TRUE(wait_prefix("   🔁 REPRINT — first printed at "));
}

// The kitchen's dishes moved to another printer, the bill sent again, then moved once more and reprinted
// from the terminal: the same dishes reached the kitchen before, so every later ticket says REPRINT.
TEST_F(ExactlyOnce, TheSameDishesOnAnotherPrinterAreAReprint) {
    start();
    settle("O1");
    ASSERT_EQ(wait_paper(3).size(), 3u);
    cfg->set("category_printer_map", Json{{"M1", "tcp:pass"}, {"M2", "tcp:bar"}, {"M3", "tcp:pass"}});
    send_again("O1");
    ASSERT_EQ(wait_paper(6).size(), 6u);
    stop();
    cfg->set("category_printer_map", Json{{"M1", "tcp:grill"}, {"M2", "tcp:bar"}, {"M3", "tcp:grill"}});
    auto desk = PaperWorker::make(cfg, log, options(), printers, discovered);
    EXPECT_TRUE(desk->reprint_order("O1"));
    desk.reset();
    const auto all = by_printer(wait_paper(9));
    ASSERT_EQ(all.at("tcp:kitchen").size(), 1u);
    EXPECT_FALSE(all.at("tcp:kitchen").front().marked());
    ASSERT_EQ(all.at("tcp:pass").size(), 1u);
    EXPECT_TRUE(all.at("tcp:pass").front().marked()) << "the kitchen cooked these dishes already";
    ASSERT_EQ(all.at("tcp:grill").size(), 1u);
    EXPECT_TRUE(all.at("tcp:grill").front().marked());
    ASSERT_EQ(all.at("").size(), 3u);
    EXPECT_FALSE(all.at("").front().marked());
    EXPECT_TRUE(all.at("")[1].marked() && all.at("")[2].marked());
}

// A bill sent again after dishes were added, voided or changed in number: the kitchen's second ticket
// says REPRINT and marks each change, so only what is new is cooked.
TEST_F(ExactlyOnce, ABillSentAgainWithChangesMarksTheChanges) {
    cfg->set("text_as_image", "never");
    start();
    settle("O1");
    const auto first = wait_paper(3);
    ASSERT_EQ(first.size(), 3u);
    const auto kitchen_first = by_printer(first).at("tcp:kitchen").front().bytes;
    ASSERT_NE(kitchen_first.find("1 x Dish 1"), std::string::npos);
    ASSERT_NE(kitchen_first.find("3 x Dish 6"), std::string::npos);
    server.insert("order_items", Json{{"id", "O1-new"}, {"order_id", "O1"}, {"menu_item_id", "I1"},
                                      {"item_name", "Pepper Soup"}, {"quantity", 2}, {"price", 900}});
    server.update("order_items", "O1-0", {{"is_voided", true}});  // Dish 1
    server.update("order_items", "O1-5", {{"quantity", 4}});       // Dish 6, one more
    send_again("O1");
    const auto all = by_printer(wait_paper(6));
    ASSERT_EQ(all.at("tcp:kitchen").size(), 2u);
    const Paper& again = all.at("tcp:kitchen").back();
    EXPECT_TRUE(again.marked());
    for (const char* line : {"+ ADDED 2 x Pepper Soup", "REMOVED 1 x Dish 1", "  3 x Dish 6", "+ ADDED 1 x Dish 6"})
        EXPECT_NE(again.bytes.find(line), std::string::npos) << line;
    EXPECT_EQ(again.bytes.find("  1 x Dish 1"), std::string::npos) << "a voided dish is not one to cook";
    // The bar's dishes did not change: its ticket is a plain reprint.
    EXPECT_TRUE(all.at("tcp:bar").back().marked());
    EXPECT_EQ(all.at("tcp:bar").back().bytes.find("ADDED"), std::string::npos);
}

// The agent died (a crash, a power cut) between sending a printout and hearing it went out: the journal
// holds the bill's printouts, one printed, one claimed by the dead process, one not sent yet.
TEST_F(ExactlyOnce, APrintoutCutOffByACrashPrintsUnderAQuestionAndNothingElseTwice) {
    start();
    stop();
    const std::string stamp = mbtest::iso_utc();
    settle("O1", stamp);
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    {
        auto j = mb::Journal::open(journal()).journal;
        j->bill_handled("O1", stamp, now, now);
        auto row = [&](const std::string& what, const std::string& key, mb::PrintoutState state) {
            mb::JournalPrintout p;
            p.order_id = "O1";
            p.stamp = stamp;
            p.stamp_utc = now;
            p.what = what;
            p.station = key.empty() ? "manual fallback" : key;
            p.printer_key = key;
            p.slot = what == "receipt" ? "receipt" : "ticket:" + key;
            p.bytes = what + " " + key;
            p.plain = true;
            p.demand_at = now;
            p.state = state;
            p.claimant = "999999999:dead";  // a process that is gone
            if (state == mb::PrintoutState::printed) p.printed_at = now;
            if (state == mb::PrintoutState::sending) p.sending_at = now;
            return j->insert_printout(p);
        };
        row("receipt", "", mb::PrintoutState::printed);
        row("ticket", "tcp:kitchen", mb::PrintoutState::sending);
        row("ticket", "tcp:bar", mb::PrintoutState::pending);
    }
    start();
    ASSERT_EQ(wait_paper(2).size(), 2u);
    let_polls_pass();
    drain();
    const auto all = by_printer(paper());
    EXPECT_EQ(all.count(""), 0u) << "the receipt reached paper before the crash";
    ASSERT_EQ(all.at("tcp:kitchen").size(), 1u);
    EXPECT_TRUE(all.at("tcp:kitchen").front().questioned()) << "it may have come out already";
    ASSERT_EQ(all.at("tcp:bar").size(), 1u);
    EXPECT_FALSE(all.at("tcp:bar").front().marked()) << "never sent before";
    EXPECT_FALSE(all.at("tcp:bar").front().questioned());
    EXPECT_EQ(count("📥 [QUEUED] Order #O1"), 0u) << "the bill was recorded with its printouts: nothing is read again";
}

// A damaged journal: the agent goes on with a new one and says what that costs.
TEST_F(ExactlyOnce, ADamagedJournalIsSaidAndTheAgentGoesOn) {
    mbtest::write_file(journal(), std::string(8192, '\x5a'));
    // Settled before this start, while the agent was off: the new journal knows no last run, so it waits.
    settle("OFF", mbtest::iso_utc(std::chrono::system_clock::now() - 5min));
    start();
    ASSERT_TRUE(wait_prefix("⚠ The print journal was damaged ("));
    const auto said = *std::find_if(lines.begin(), lines.end(),
                                    [](auto& l) { return l.rfind("⚠ The print journal was damaged (", 0) == 0; });
    EXPECT_NE(said.find("Bills settled while the agent was off are not printed automatically; reprint them if needed."),
              std::string::npos)
        << said;
    settle("N1");
    EXPECT_EQ(wait_paper(3).size(), 3u);
    let_polls_pass();
    drain();
    EXPECT_EQ(paper().size(), 3u) << "the bill settled before the start, as the warning says";
    EXPECT_EQ(count("📥 [QUEUED] Order #OFF"), 0u);
}

// The journal held by another program (a backup tool, a second sqlite3): nothing goes out that cannot be
// recorded; the bill waits with one line, prints once the journal is free, and not again after a restart.
TEST_F(ExactlyOnce, AJournalLockedByAnotherProgramMakesTheBillWait) {
    journal_wait = 200ms;
    // A backend fault's wait is long: the journal's is not one, so the bill prints as soon as it is free.
    order_retry_waits = {1min};
    start();
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread other([&] {
        auto j = Journal::attach(journal());
        j->transaction([&] {
            j->set_listened();  // a write: the file is locked until this commits
            std::unique_lock lk(mu);
            held = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        });
    });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return held; });
    }
    settle("O1");
    ASSERT_TRUE(wait_prefix("⚠ Order #O1 waits: "));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(paper().empty()) << "nothing out that the journal cannot hold";
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    other.join();
    EXPECT_EQ(wait_paper(3, 10s).size(), 3u) << "it waited for a backend fault's next try";
    drain();
    EXPECT_EQ(count("⚠ Order #O1 waits: "), 1u) << "said once";
    const auto said = *std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("⚠ Order #O1 waits: ", 0) == 0; });
    EXPECT_NE(said.find("close it"), std::string::npos) << said;
    stop();
    start();
    let_polls_pass();
    EXPECT_EQ(paper().size(), 3u) << "recorded: not printed again";
}

// The journal removed while the agent runs: the bill waits, and the line says what to do.
TEST_F(ExactlyOnce, AJournalRemovedWhileRunningMakesTheBillWaitAndTheNextStartSaysSo) {
    start();
    for (const char* part : {"", "-wal", "-shm"}) std::filesystem::remove(journal().string() + part);
    settle("O1");
    ASSERT_TRUE(wait_prefix("⚠ Order #O1 waits: "));
    EXPECT_TRUE(paper().empty());
    const auto said = *std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("⚠ Order #O1 waits: ", 0) == 0; });
    EXPECT_NE(said.find("was removed while the agent ran; restart the agent to start a new one"), std::string::npos)
        << said;
    stop();
    start();
    EXPECT_TRUE(wait_prefix("⚠ The print journal " + journal().string() + " was not found (was it removed?)"));
}

// A reprint before the agent ever listened makes a journal; the first start is still a first start.
TEST_F(ExactlyOnce, AReprintBeforeTheFirstStartLeavesItAFirstStart) {
    settle("OLD", mbtest::iso_utc(std::chrono::system_clock::now() - 5min));
    auto desk = PaperWorker::make(cfg, log, options(), printers);
    ASSERT_TRUE(desk->reprint_order("OLD"));
    ASSERT_EQ(paper().size(), 3u);
    start();
    let_polls_pass();
    drain();
    EXPECT_EQ(paper().size(), 3u) << "bills from before the first start are not caught up";
    EXPECT_EQ(count("⏮"), 0u);
}

// The record of an earlier version, cut short: said like a damaged journal, not read as a first start.
TEST_F(ExactlyOnce, ADamagedRecordOfAnEarlierVersionIsSaid) {
    mbtest::write_file(dir / ".mealbrook_printer_state.json", "{\"newest_bill_us\": 17, \"orders\": [{\"id\": \"A");
    start();
    ASSERT_TRUE(wait_prefix("⚠ The record of printed bills of an earlier version was damaged; it was kept as "));
    EXPECT_FALSE(std::filesystem::exists(dir / ".mealbrook_printer_state.json"));
}

// A folder the agent cannot write: no journal and no lock, so no listening, and the line says why.
TEST_F(ExactlyOnce, NoJournalAndNoLockMeansNoListening) {
    mbtest::write_file(dir / "not-a-folder", "x");
    mb::WorkerOptions opt = options();
    opt.state_path = dir / "not-a-folder" / "journal.db";
    worker = PaperWorker::make(cfg, log, opt, printers);
    worker->start();
    ASSERT_TRUE(worker->wait_ended(10s));
    worker.reset();
    drain();
    EXPECT_EQ(count("❌ Cannot listen: the agent keeps its print journal and its lock in "), 1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(count("🔄 Polling every"), 0u);
}

// A backend fault on the catch-up's second page: the catch-up is done again at the next poll, and the
// bills too old to print are said once.
TEST_F(ExactlyOnce, ACatchUpCutShortByAFaultSaysTheTooOldOnce) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    Journal::open(journal()).journal->set_mark(now - 60min);
    settle("T1", mbtest::iso_utc(now - 50min));  // too old
    for (int i = 0; i < 120; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "C%03d", i);
        settle(id, mbtest::iso_utc(now - 5min + std::chrono::milliseconds(i)));
    }
    std::atomic<int> second_pages{0};
    server.observe([&](const std::string& table) {
        const auto r = server.requests();
        if (table == "orders" && r.back().find("or=") != std::string::npos && second_pages++ == 0)
            server.fail_table("orders", 503, "busy");
    });
    start();
    ASSERT_TRUE(wait_prefix("⚠️ Poll error: "));
    server.clear_failures();
    EXPECT_EQ(wait_paper(360, 30s).size(), 360u);
    let_polls_pass();
    server.observe(nullptr);
    drain();
    EXPECT_EQ(count("⏭ Not printed: 1 bill(s)"), 1u);
    EXPECT_EQ(paper().size(), 360u) << "the 120 recent bills, three printouts each";
}

// One listener per settings file: a second one says who listens and starts nothing.
TEST_F(ExactlyOnce, ASecondListenerIsRefusedAndSaysWhoListens) {
    start();
    const std::string want = "Another Mealbrook Printer Agent is already listening with these settings (process " +
                             std::to_string(::getpid()) + "). Stop it first.";
    try {
        mb::lock_listener(journal());
        ADD_FAILURE() << "a second lock was given";
    } catch (const mb::AlreadyListening& e) {
        EXPECT_EQ(e.what(), want);
    }
    auto second = PaperWorker::make(cfg, log, options(), printers);
    second->start();
    ASSERT_TRUE(second->wait_ended(10s));
    ASSERT_TRUE(wait_prefix("❌ " + want));
    settle("O1");
    EXPECT_EQ(wait_paper(3).size(), 3u);
    let_polls_pass();
    EXPECT_EQ(paper().size(), 3u) << "printed by the first listener alone";
    stop();
    EXPECT_NO_THROW(mb::lock_listener(journal())) << "free once the listener has stopped";
}

// Two agents for one storefront on one computer (two settings files, two journals): the later stands by and
// says who prints; when the first stops, it takes over at once, and what was settled just before prints
// again under REPRINT?, for it cannot know what the first put on paper. What is older does not, though the
// second's own journal remembers an earlier run that would catch it up; new bills print plain.
TEST_F(ExactlyOnce, TwoAgentsForOneStorefrontOnOneComputerNeverBothPrint) {
    cfg->set("catch_up_minutes", 60);
    const std::filesystem::path locks = dir / "locks";
    std::filesystem::create_directories(locks);
    mb::WorkerOptions first_options = options();
    first_options.storefront_lock_dir = locks;
    first_options.standby_check = 50ms;
    first_options.takeover_window = 5s;
    worker = PaperWorker::make(cfg, log, first_options, printers, discovered);
    worker->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    settle("O1");
    EXPECT_EQ(wait_paper(3).size(), 3u);

    mb::WorkerOptions second_options = first_options;
    second_options.state_path = dir / "second.db";
    {
        // It listened half an hour ago.
        auto j = Journal::open(second_options.state_path).journal;
        j->set_listened();
        j->set_mark(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - 30min));
    }
    auto second = PaperWorker::make(cfg, log, second_options, printers, discovered);
    second->start();
    const std::string stands_by = "⏸ Agent on " + mb::computer_name() + " (since ";
    ASSERT_TRUE(wait_prefix(stands_by));
    for (const auto& l : lines)
        if (l.rfind(stands_by, 0) == 0)
            EXPECT_NE(l.find(") prints for this storefront; this one stands by. Stop one of them, or set up the standby (README)"),
                      std::string::npos)
                << l;
    EXPECT_TRUE(wait_prefix("   It runs as user " + mb::user_name() + " with "));
    EXPECT_TRUE(second->standing_by().has_value());
    std::this_thread::sleep_for(first_options.takeover_window + 500ms);  // O1 is older than the window
    settle("O2");
    EXPECT_EQ(wait_paper(6).size(), 6u);
    let_polls_pass();
    EXPECT_EQ(paper().size(), 6u) << "the agent that stands by printed too";

    stop();  // the first goes; the second takes over
    ASSERT_TRUE(wait_prefix("✅ The agent on " + mb::computer_name() + " stopped; this one prints for this storefront from now on."));
    const std::vector<Paper> again = wait_paper(9);
    ASSERT_EQ(again.size(), 9u) << "O2 again: settled just before the takeover";
    for (std::size_t i = 6; i < again.size(); ++i) EXPECT_TRUE(again[i].questioned()) << again[i].key;
    EXPECT_FALSE(second->standing_by().has_value());
    settle("O3");
    const std::vector<Paper> after = wait_paper(12);
    ASSERT_EQ(after.size(), 12u);
    for (std::size_t i = 9; i < after.size(); ++i) EXPECT_FALSE(after[i].questioned() || after[i].marked()) << after[i].key;
    let_polls_pass();
    EXPECT_EQ(paper().size(), 12u) << "O1, printed before the window, came out again";
    second->stop();
    EXPECT_TRUE(second->wait_ended(10s));
}

}  // namespace

namespace {

// Bill stamps come from the backend's clock; this computer's may be off by minutes.
struct ClockCase {
    const char* name;
    std::chrono::minutes backend_ahead;  // the backend's clock less this computer's
    bool last_run;                       // a journal from an earlier run, whose newest bill was 30 min ago
    std::chrono::seconds settled;        // when the bill was settled, from the start, on the backend's clock
    bool prints;
    std::string clock_line;
};

class BackendClock : public ExactlyOnce, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(BackendClock, TheStartIsReadOnTheBackendsClock) {
    const ClockCase& c = GetParam();
    server.set_clock_offset(c.backend_ahead);
    const auto backend_now = [&] { return std::chrono::system_clock::now() + c.backend_ahead; };
    if (c.last_run) {
        Journal::open(journal()).journal->set_mark(
            std::chrono::time_point_cast<std::chrono::microseconds>(backend_now() - 30min));
    }
    const auto start_at = backend_now();
    if (c.settled < 0s) settle("O1", mbtest::iso_utc(start_at + c.settled));
    start();
    if (c.settled >= 0s) {
        std::this_thread::sleep_for(c.settled);
        settle("O1", mbtest::iso_utc(backend_now()));
    }
    if (c.prints) {
        EXPECT_EQ(wait_paper(3).size(), 3u);
    } else {
        let_polls_pass();
        EXPECT_TRUE(paper().empty());
    }
    drain();
    EXPECT_EQ(count("⏭"), 0u);
    EXPECT_EQ(count("⏮"), 0u);
    if (c.clock_line.empty())
        EXPECT_EQ(count("⚠ This computer's clock is"), 0u);
    else
        EXPECT_EQ(count("⚠ This computer's clock is " + c.clock_line + " the backend's; bill times are read on the "
                        "backend's clock."),
                  1u);
}

INSTANTIATE_TEST_SUITE_P(
    Skews, BackendClock,
    ::testing::Values(ClockCase{"backend_3_min_behind", -3min, false, 1s, true, "3 min ahead of"},
                      ClockCase{"backend_20_min_behind_after_a_restart", -20min, true, 1s, true, "20 min ahead of"},
                      ClockCase{"backend_20_min_ahead_bill_before_the_start", 20min, false, -60s, false, "20 min behind"},
                      ClockCase{"clocks_agree", 0min, false, 1s, true, ""}),
    [](const auto& skew) { return std::string(skew.param.name); });

}  // namespace

// A backend that stops answering is known since when, while it does; when it answers again one line says
// so, and the bill settled meanwhile prints once.
TEST_F(ExactlyOnce, ABackendThatStopsAnsweringIsKnownSinceWhenAndSaidWhenItIsBack) {
    start();
    EXPECT_FALSE(worker->backend_down_since());
    const auto before = std::chrono::system_clock::now() - 1s;
    server.fail_table("orders", 503, "the backend is restarting");
    ASSERT_TRUE(wait_until([&] { return worker->backend_down_since().has_value(); }));
    EXPECT_GE(*worker->backend_down_since(), before);
    settle("O1");
    server.clear_failures();
    ASSERT_TRUE(wait_prefix("✅ The Mealbrook backend answers again (it did not from "));
    EXPECT_FALSE(worker->backend_down_since());
    EXPECT_EQ(wait_paper(3).size(), 3u);
    let_polls_pass();
    drain();
    EXPECT_EQ(count("✅ The Mealbrook backend answers again"), 1u);
    EXPECT_EQ(paper().size(), 3u);
}
