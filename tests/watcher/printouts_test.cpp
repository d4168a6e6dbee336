// A printer that fails never loses a printout: failover to the default printer, tries again in the
// background (across restarts, until retry_minutes), Retry now, and reprints that are marked and recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "journalled_worker.hpp"
#include "loopback_listener.hpp"
#include "kept_paper.hpp"
#include "printers/printer_word.hpp"
#include "watcher/printout_owner.hpp"

using mb::Json;
using mbtest::Paper;
using mbtest::PaperWorker;
using namespace std::chrono_literals;

namespace {

bool late(const Paper& p) { return p.bytes.find("LATE") != std::string::npos && p.bytes.find("LATE") < 64; }
bool has(const Paper& p, const std::string& text) { return p.bytes.find(text) != std::string::npos; }

class Printouts : public mbtest::JournalledWorkerTest {
protected:
    void SetUp() override {
        JournalledWorkerTest::SetUp();
        retry_waits = {100ms, 200ms};
        discovered = {mb::DiscoveredPrinter("tcp:front", "Front_Desk", "cups"),
                      mb::DiscoveredPrinter("tcp:kitchen", "Kitchen_XP80", "cups"),
                      mb::DiscoveredPrinter("tcp:bar", "Bar_58", "cups")};
        cfg->set("default_printer", "tcp:front");
    }
    std::vector<Paper> on(const std::string& key) { return by_printer(paper())[key]; }
    // The notices, kept here so that one said while the worker stops still has somewhere to go.
    std::mutex notices_mu;
    std::vector<mb::Notice> notices;
    void hear_notices() {
        on_notice = [this](const mb::Notice& n) {
            std::lock_guard lk(notices_mu);
            notices.push_back(n);
        };
    }
    long noticed(const std::string& kind, const std::string& text = "") {
        std::lock_guard lk(notices_mu);
        return std::count_if(notices.begin(), notices.end(), [&](const mb::Notice& n) {
            return n.kind == kind && n.text.find(text) != std::string::npos;
        });
    }
    std::vector<mb::JournalPrintout> recent() { return mb::Journal::open(journal()).journal->recent_printouts(500); }
    int problems() { return mb::Journal::open(journal()).journal->problem_count(); }
    // The problem count once it is `want`, or as it is after 5 s: a copy's line can be said on the default
    // printer's thread a moment before the station's own row is written.
    int problems_once(int want) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int n = problems();
        while (n != want && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = problems();
        }
        return n;
    }
    // The journal's printout of this order's ticket for that printer (the first one).
    mb::JournalPrintout ticket(const std::string& order, const std::string& key) {
        for (const auto& p : mb::Journal::open(journal()).journal->printouts_of(order))
            if (p.what == "ticket" && p.printer_key == key) return p;
        ADD_FAILURE() << "no ticket of " << order << " for " << key;
        return {};
    }
    static std::map<std::string, std::vector<Paper>> by_printer(const std::vector<Paper>& all) {
        std::map<std::string, std::vector<Paper>> out;
        for (const auto& p : all) out[p.key].push_back(p);
        return out;
    }
};

TEST_F(Printouts, AStationThatStaysDownFailsOverToTheDefaultPrinterExactlyOnce) {
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ↪ Printed on Front_Desk instead, under a \"FOR KITCHEN_XP80\" banner"));
    std::this_thread::sleep_for(600ms);  // the tries the copy spares would have come by now
    drain();
    const auto front = on("tcp:front");
    ASSERT_EQ(front.size(), 2u) << "the receipt and the kitchen's copy";
    EXPECT_TRUE(has(front[1], "FOR KITCHEN_XP80") && has(front[1], "please take it there"));
    EXPECT_EQ(on("tcp:bar").size(), 1u);
    EXPECT_EQ(printers->refusals["tcp:kitchen"], 1) << "the station's own copy is not tried again";
    EXPECT_EQ(mb::printout_state_text(ticket("O1", "tcp:kitchen")), "printed on Front_Desk instead");
    EXPECT_EQ(problems(), 0);
}

// A station's printer reached directly that says it is out of paper is sent nothing: its ticket fails
// over at once, the line says what the printer needs, and nothing waits inside it to come out as a second
// copy once it is refilled.
TEST_F(Printouts, AStationOutOfPaperFailsOverAtOnceAndHoldsNothing) {
    retry_waits = {30s};  // not asked again before the next bill
    mbtest::KeptPaper kept;
    vp::Server& kitchen = kept.printer;
    kitchen.set_state(vp::State::paper_out);
    mbtest::print_to_loopback(*cfg, kitchen.port());
    cfg->set("default_printer", "tcp:front");
    discovered.erase(discovered.begin() + 1);  // the kitchen's key: the manual connection
    printers->real_keys = {"tcp:kitchen"};
    status_wait = 500ms;
    hear_notices();
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ↪ Printed on Front_Desk instead"));
    drain();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("the printer reports paper out — load a new paper roll") != std::string::npos;
    })) << "the line says what the printer needs";
    EXPECT_EQ(on("tcp:front").size(), 2u) << "the receipt and the kitchen's copy";
    EXPECT_EQ(kitchen.held_bytes(), 0u);
    // The header's word for it: what it needs, not "not answering".
    const auto down = worker->down_printers();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].needs, "paper out — load a new paper roll");

    // The next bill meets the printer down: its line names what the printer needs.
    settle("O2");
    ASSERT_TRUE(wait_prefix("   ↪ Printed on Front_Desk instead", 2));
    drain();
    EXPECT_EQ(count("   ❌ Ticket failed for Kitchen: manual fallback (tcp:kitchen) printer: paper out — load a new paper roll"), 1u);

    kitchen.set_state(vp::State::ready);
    let_polls_pass();
    std::this_thread::sleep_for(300ms);  // the printer prints what it holds within 100 ms of being ready
    EXPECT_TRUE(kept.sheets().empty()) << "no second copy once refilled";
    EXPECT_GE(noticed("printer_needs", "printer: paper out — load a new paper roll"), 1) << "a notice says what the printer needs";
}

// The paper runs out during a station's ticket. A printer that can say so: the ticket may have printed,
// so its copy on the default printer says REPRINT?, and the rest is cleared from the printer. A printer
// that answers nothing: the bytes it took are the ticket, which it prints once refilled, and nothing
// fails over.
TEST_F(Printouts, PaperThatRunsOutDuringATicketIsJudgedByWhatThePrinterCanSay) {
    struct Case {
        vp::Profile profile;
        bool failover;  // and REPRINT? on the copy
    };
    for (const Case c : {Case{vp::Profile::answers_all, true}, Case{vp::Profile::silent, false}}) {
        SCOPED_TRACE(static_cast<int>(c.profile));
        mb::forget_printer_words();
        printers->paper.clear();
        mbtest::KeptPaper kept;
        vp::Server& kitchen = kept.printer;
        kitchen.set_profile(c.profile);
        kitchen.run_out_after(120);
        mbtest::print_to_loopback(*cfg, kitchen.port());
        cfg->set("default_printer", "tcp:front");
        discovered = {mb::DiscoveredPrinter("tcp:front", "Front_Desk", "cups"),
                      mb::DiscoveredPrinter("tcp:bar", "Bar_58", "cups")};
        printers->real_keys = {"tcp:kitchen"};
        status_wait = 500ms;
        confirm_wait = 1s;
        start();
        settle(c.failover ? "O1" : "O2");
        if (c.failover) {
            ASSERT_TRUE(wait_until([&] { return on("tcp:front").size() == 2; }, 10s));
            EXPECT_TRUE(on("tcp:front")[1].questioned()) << "the copy says the ticket may have printed";
            EXPECT_EQ(kitchen.held_bytes(), 0u) << "the rest was cleared from the printer";
        } else {
            ASSERT_TRUE(wait_until([&] { return kitchen.held_bytes() > 0; }, 10s));
            let_polls_pass();
            EXPECT_EQ(on("tcp:front").size(), 1u) << "the receipt alone: the ticket counts as printed";
        }
        kitchen.set_state(vp::State::ready);
        let_polls_pass();
        ASSERT_TRUE(kitchen.wait_idle(5s));
        std::this_thread::sleep_for(300ms);  // what it held comes out within 100 ms of being ready
        std::string kitchen_paper;
        for (const std::string& sheet : kept.sheets()) kitchen_paper += sheet;
        EXPECT_EQ(kitchen_paper.find("REPRINT"), std::string::npos);
        EXPECT_EQ(kitchen.held_bytes(), 0u);
        // Cleared: a part of a sheet; not: the whole ticket once refilled (its last section included).
        EXPECT_EQ(kitchen_paper.find("Grill") != std::string::npos, !c.failover) << kitchen_paper;
        stop();
    }
}

// The receipt's printer out of paper: the receipt waits (there is nowhere else for it), is tried again,
// and prints once when the roll is in; a notice says the printer prints again.
TEST_F(Printouts, AReceiptWaitsForPaperAndPrintsOnceRefilled) {
    mbtest::KeptPaper kept;
    vp::Server& front = kept.printer;
    front.set_state(vp::State::paper_out);
    mbtest::print_to_loopback(*cfg, front.port());
    printers->real_keys = {""};  // the receipt's: the manual connection
    status_wait = 500ms;
    hear_notices();
    start();
    settle("O1");
    ASSERT_TRUE(wait_until([&] {
        const auto down = worker->down_printers();
        return !down.empty() && down[0].needs == "paper out — load a new paper roll";
    }));
    EXPECT_TRUE(kept.sheets().empty());
    front.set_state(vp::State::ready);
    ASSERT_TRUE(wait_until([&] { return !kept.sheets().empty(); }, 10s));
    ASSERT_TRUE(wait_until([&] { return worker->down_printers().empty(); }));
    let_polls_pass();
    ASSERT_TRUE(front.wait_idle(5s));
    const auto sheets = kept.sheets();
    ASSERT_EQ(sheets.size(), 1u) << "the receipt, once";
    EXPECT_NE(sheets[0].find("TOTAL"), std::string::npos);
    EXPECT_GE(noticed("printer_needs"), 1);
    EXPECT_GE(noticed("printer_back"), 1) << "a notice says it prints again";
}

// While listening, an idle station's printer is looked at: paper out is seen and said before any bill
// meets it (the ticket then fails over at once), and its return is said though nothing waited for it.
TEST_F(Printouts, AnIdlePrinterIsLookedAtAndItsNeedAndReturnAreSaid) {
    mbtest::KeptPaper kept;
    vp::Server& kitchen = kept.printer;
    mbtest::print_to_loopback(*cfg, kitchen.port());
    cfg->set("default_printer", "tcp:front");
    discovered.erase(discovered.begin() + 1);  // the kitchen's key: the manual connection
    printers->real_keys = {"tcp:kitchen"};
    status_wait = 500ms;
    look_every = 100ms;
    hear_notices();
    auto look = [&](const std::string& key) {
        for (const auto& l : worker->printer_looks())
            if (l.key == key) return l;
        return mb::PrinterLook{};
    };
    start();
    ASSERT_TRUE(wait_until([&] { return look("tcp:kitchen").state == "ready" && look("tcp:kitchen").last_seen; }));
    EXPECT_EQ(look("tcp:front").state, "ready");

    kitchen.set_state(vp::State::paper_out);
    ASSERT_TRUE(wait_until([&] {
        const auto down = worker->down_printers();
        return down.size() == 1 && down[0].needs == "paper out — load a new paper roll";
    })) << "seen with no bill to print";
    EXPECT_EQ(look("tcp:kitchen").state, "paper out");
    EXPECT_EQ(mb::look_line(look("tcp:kitchen")).rfind("manual fallback (tcp:kitchen): paper out — load a new paper roll (last seen ", 0), 0u);
    EXPECT_EQ(noticed("printer_needs"), 1);

    settle("O1");
    ASSERT_TRUE(wait_prefix("   ↪ Printed on Front_Desk instead"));
    EXPECT_EQ(kitchen.held_bytes(), 0u);

    kitchen.set_state(vp::State::ready);
    ASSERT_TRUE(wait_until([&] { return worker->down_printers().empty(); })) << "back, with nothing waiting for it";
    EXPECT_EQ(noticed("printer_back"), 1);
    EXPECT_EQ(noticed("printer_needs"), 1) << "the failed-over ticket is no second word on the same need";
    EXPECT_EQ(look("tcp:kitchen").state, "ready");
    let_polls_pass();
    EXPECT_TRUE(kept.sheets().empty()) << "the ticket printed elsewhere comes out nowhere else";
}

// What a look at a printer found, in the operator's words: whether it counts as down, and what to do.
TEST(PrinterLooks, AStateIsSaidInTheOperatorsWords) {
    using K = mb::StatusReport::Kind;
    auto answered = [](auto set) {
        mb::StatusReport r;
        r.kind = K::answered;
        set(r.status);
        return r;
    };
    mb::StatusReport refused;
    refused.kind = K::unreachable;
    refused.error = "Connection refused";
    mb::StatusReport silent;
    silent.kind = K::silent;
    struct Case {
        mb::PrinterSeen seen;
        bool can_print, answered;
        std::string state, needs;
    } cases[] = {
        {mb::seen_of(answered([](mb::PrinterStatus&) {})), true, true, "ready", ""},
        {mb::seen_of(answered([](mb::PrinterStatus& s) { s.paper_near_end = true; })), true, true, "paper low", ""},
        {mb::seen_of(answered([](mb::PrinterStatus& s) { s.paper_out = s.offline = true; })), false, true, "paper out",
         "paper out — load a new paper roll"},
        {mb::seen_of(answered([](mb::PrinterStatus& s) { s.cover_open = true; })), false, true, "cover open",
         "cover open — close the cover"},
        {mb::seen_of(answered([](mb::PrinterStatus& s) { s.offline = true; })), false, true, "offline",
         "offline — check its power and cable"},
        {mb::seen_of(refused), false, false, "not answering", ""},
        {mb::seen_of(silent), true, false, "no status available", ""},
        {mb::seen_of_queue(std::nullopt), true, true, "ready", ""},
        {mb::seen_of_queue("stopped (Printer is off)"), false, true, "stopped (Printer is off)", "stopped (Printer is off)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(c.seen.can_print, c.can_print);
        EXPECT_EQ(c.seen.answered, c.answered);
        EXPECT_EQ(c.seen.state, c.state);
        EXPECT_EQ(c.seen.needs, c.needs);
    }
    EXPECT_EQ(mb::seen_of(refused).why, "Connection refused");
}

// The agent watches its own promise: a printout not on paper overdue_seconds after its bill came in is
// said once, line and notice, with why; the printouts that printed are not.
TEST_F(Printouts, APrintoutNotOnPaperInTimeIsSaidOnceWithWhy) {
    cfg->set("overdue_seconds", 1);
    cfg->set("failover_to_default", false);  // the kitchen's ticket waits for its printer
    printers->refuse({"tcp:kitchen"});
    hear_notices();
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("⏰ Kitchen ticket for Order #O1 is not on paper "));
    let_polls_pass();
    let_polls_pass();
    drain();
    EXPECT_EQ(count("⏰ "), 1u) << "said once, and only of the printout not on paper";
    const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("⏰ ", 0) == 0; });
    ASSERT_NE(said, lines.end());
    EXPECT_NE(said->find("after its bill came in: Kitchen_XP80 is not answering (Connection refused)."), std::string::npos)
        << *said;
    EXPECT_EQ(noticed("overdue"), 1);
}

// A bill whose reads keep failing has no printout yet to be late: the bill itself is said once, with why,
// and prints once when the backend answers again.
TEST_F(Printouts, ABillWhoseReadsKeepFailingIsSaidOnceWithWhy) {
    cfg->set("overdue_seconds", 1);
    hear_notices();
    start();
    server.fail_table("order_items", 503, "the backend is restarting");
    settle("O1");
    ASSERT_TRUE(wait_prefix("⏰ Order #O1 is not on paper "));
    let_polls_pass();
    drain();
    EXPECT_EQ(count("⏰ "), 1u) << "said once";
    const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("⏰ ", 0) == 0; });
    ASSERT_NE(said, lines.end());
    EXPECT_NE(said->find(" after its bill came in: its reads from the Mealbrook backend failed ("), std::string::npos) << *said;
    EXPECT_EQ(noticed("overdue", "Order #O1 is not on paper"), 1);
    EXPECT_TRUE(paper().empty());
    server.clear_failures();
    wait_paper(3);
    let_polls_pass();
    EXPECT_EQ(paper().size(), 3u) << "the receipt and two tickets, once each";
}

// A station reached over a connection of its own (no printer found here for its key): the lines of its
// tries name it as the order's lines do.
TEST_F(Printouts, TheTriesOfAStationNotFoundHereNameItAsTheOrderDid) {
    discovered = {mb::DiscoveredPrinter("tcp:front", "Front_Desk", "cups"), mb::DiscoveredPrinter("tcp:bar", "Bar_58", "cups")};
    cfg->set("failover_to_default", false);
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for "));
    drain();
    EXPECT_EQ(count("   ❌ Ticket failed for Kitchen: "), 1u);
    EXPECT_EQ(count("   ❌ Ticket failed for manual fallback"), 0u);
}

TEST_F(Printouts, BothDownTheyWaitThenPrintOnceEachInBillOrderMarkedLate) {
    cfg->set("retry_minutes", 5);
    printers->refuse({"tcp:kitchen", "tcp:front"});
    start();
    settle("O1", mbtest::iso_utc(std::chrono::system_clock::now() - 2s));
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for Kitchen_XP80: Connection refused; the default printer did not take it either"));
    settle("O2");
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for Kitchen_XP80", 2));
    ASSERT_TRUE(wait_prefix("   ❌ Receipt print failed: ", 2));  // each printer has a queue of its own
    drain();
    EXPECT_EQ(count("   ❌ Ticket failed for Kitchen_XP80: Connection refused; the default printer did not take it either "
                    "(Connection refused); it will be tried again for up to 5 min (retry_minutes)"),
              1u);
    // The next bill's ticket is not sent to a printer known down: it waits at once.
    EXPECT_EQ(count("   ❌ Ticket failed for Kitchen_XP80: Kitchen_XP80 is not answering (Connection refused); the "
                    "default printer did not take it either (Connection refused); it will be tried again for up to 5 "
                    "min (retry_minutes)"),
              1u);
    EXPECT_EQ(problems_once(4), 4) << "two receipts and two kitchen tickets wait";
    std::this_thread::sleep_for(500ms);
    drain();
    EXPECT_EQ(count("✅ Kitchen ticket") + count("✅ Receipt"), 0u);
    EXPECT_EQ(count("❌ Kitchen ticket"), 0u) << "no line per try";

    printers->refuse({});
    ASSERT_TRUE(wait_prefix("✅ Kitchen ticket for Order #O2 printed on Kitchen_XP80, "));
    ASSERT_TRUE(wait_prefix("✅ Receipt for Order #O2 printed on Front_Desk, "));
    let_polls_pass();
    drain();
    const auto kitchen = on("tcp:kitchen"), front = on("tcp:front");
    ASSERT_EQ(kitchen.size(), 2u);
    ASSERT_EQ(front.size(), 2u) << "the receipts; no failover copy";
    for (const auto* printed : {&kitchen, &front}) {
        EXPECT_TRUE(has((*printed)[0], "O1") && has((*printed)[1], "O2")) << "in bill order";
        for (const Paper& p : *printed) EXPECT_TRUE(late(p)) << "a late printout says so";
    }
    EXPECT_EQ(problems(), 0);
    EXPECT_EQ(mb::printout_state_text(ticket("O1", "tcp:kitchen")).rfind("printed, ", 0), 0u);
}

TEST_F(Printouts, PrintoutsStillWaitingAtAStopPrintAtTheNextStart) {
    cfg->set("failover_to_default", false);
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for Kitchen_XP80: Connection refused; it will be tried again"));
    stop();
    printers->refuse({});
    start();
    ASSERT_TRUE(wait_prefix("✅ Kitchen ticket for Order #O1 printed on Kitchen_XP80, "));
    let_polls_pass();
    drain();
    const auto kitchen = on("tcp:kitchen");
    ASSERT_EQ(kitchen.size(), 1u);
    EXPECT_TRUE(late(kitchen[0]));
    EXPECT_FALSE(kitchen[0].marked());
    EXPECT_EQ(on("tcp:front").size(), 1u);
}

TEST_F(Printouts, TriesEndAtRetryMinutesWithOneLineAndRetryNowPrintsIt) {
    cfg->set("failover_to_default", false);
    cfg->set("retry_minutes", 0.01);  // 0.6 s
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("❌ Kitchen ticket for Order #O1 was not printed: Kitchen_XP80 did not take it for "));
    const int tries = printers->refusals["tcp:kitchen"];
    EXPECT_GE(tries, 2);
    std::this_thread::sleep_for(600ms);
    drain();
    EXPECT_EQ(printers->refusals["tcp:kitchen"], tries) << "no tries after retry_minutes";
    EXPECT_EQ(count("❌ Kitchen ticket for Order #O1 was not printed"), 1u);
    const auto waiting = ticket("O1", "tcp:kitchen");
    EXPECT_EQ(mb::printout_state_text(waiting), "failed: Connection refused");
    EXPECT_EQ(problems(), 1);

    printers->refuse({});
    worker->retry_now({waiting.id});
    ASSERT_TRUE(wait_prefix("✅ Kitchen ticket for Order #O1 printed on Kitchen_XP80, "));
    EXPECT_EQ(on("tcp:kitchen").size(), 1u);
    EXPECT_EQ(problems(), 0);
}

// A ticket that went out on the default printer instead can be reprinted on its own station.
TEST_F(Printouts, ATicketPrintedOnTheDefaultPrinterIsReprintedOnItsStation) {
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ↪ Printed on Front_Desk instead"));
    printers->refuse({});
    auto desk = PaperWorker::make(cfg, log, options(), printers, discovered);
    EXPECT_TRUE(desk->reprint_printout(ticket("O1", "tcp:kitchen").id));
    const auto kitchen = on("tcp:kitchen");
    ASSERT_EQ(kitchen.size(), 1u);
    EXPECT_TRUE(kitchen[0].marked()) << "its copy reached paper on the default printer";
}

// A printer that failed again and again is tried far apart; Retry now, or a new bill for it, brings its
// next try near once it is back.
TEST_F(Printouts, RetryNowAndNewWorkDoNotWaitForALongPutOffTry) {
    cfg->set("failover_to_default", false);
    retry_waits = {100ms, 2min};
    auto refused = [&] {
        std::lock_guard lk(printers->mu);
        return printers->refusals["tcp:kitchen"];
    };
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_until([&] { return refused() >= 2; })) << "the second try puts the next one off for 2 min";
    printers->refuse({});
    worker->retry_now({ticket("O1", "tcp:kitchen").id});
    EXPECT_TRUE(wait_until([&] { return on("tcp:kitchen").size() == 1; })) << "Retry now waited for the printer's next try";
    stop();

    // The same printer put off again, then a new bill for it once it is back.
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O2");
    ASSERT_TRUE(wait_until([&] { return refused() >= 4; }));
    printers->refuse({});
    settle("O3");
    EXPECT_TRUE(wait_until([&] { return on("tcp:kitchen").size() == 3; })) << "new work did not bring the printer's next try near";
}

// Both the station and the default printer down: the station comes back first and prints its own ticket,
// then the default printer, whose waiting copy stops waiting. The station's ticket stays printed, with
// its time, and nothing comes out twice.
TEST_F(Printouts, AStationBackBeforeTheDefaultPrinterKeepsItsTicketPrinted) {
    printers->refuse({"tcp:kitchen", "tcp:front"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for Kitchen_XP80"));
    printers->refuse({"tcp:front"});
    wait_until([&] { return !on("tcp:kitchen").empty(); });
    ASSERT_EQ(on("tcp:kitchen").size(), 1u);
    printers->refuse({});
    wait_until([&] { return !on("tcp:front").empty(); });
    let_polls_pass();
    EXPECT_EQ(on("tcp:front").size(), 1u) << "the receipt, and no copy of a ticket that printed";
    EXPECT_EQ(on("tcp:kitchen").size(), 1u);
    const auto station = ticket("O1", "tcp:kitchen");
    EXPECT_EQ(station.state, mb::PrintoutState::printed) << mb::printout_state_text(station);
    EXPECT_TRUE(station.printed_at);
    EXPECT_EQ(problems_once(0), 0);
}

// A printer that stops answering is said once; when it answers again nothing more is said.
TEST_F(Printouts, APrinterThatAnswersAgainRaisesNoNotice) {
    hear_notices();
    cfg->set("failover_to_default", false);
    printers->refuse({"tcp:kitchen"});
    start();
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for Kitchen_XP80"));
    printers->refuse({});
    wait_until([&] { return !on("tcp:kitchen").empty(); });
    ASSERT_EQ(on("tcp:kitchen").size(), 1u);
    stop();
    std::lock_guard lk(notices_mu);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind + " " + notices[0].printer, "printer_down Kitchen_XP80");
}

// Beside the listening agent, sharing its journal, as the window and the terminal do.
TEST_F(Printouts, ReprintsAreMarkedAndRecorded) {
    start();
    settle("O1");
    ASSERT_EQ(wait_paper(3).size(), 3u);
    // Recorded once its line is written.
    ASSERT_TRUE(wait_prefix("   🍳 Kitchen ticket → Kitchen_XP80"));
    auto desk = PaperWorker::make(cfg, log, options(), printers, discovered);

    ASSERT_TRUE(desk->reprint_printout(ticket("O1", "tcp:kitchen").id));
    auto kitchen = on("tcp:kitchen");
    ASSERT_EQ(kitchen.size(), 2u);
    EXPECT_FALSE(kitchen[0].marked());
    EXPECT_TRUE(kitchen[1].marked());
    EXPECT_EQ(kitchen[1].bytes.substr(mb::reprint_banner().size()), kitchen[0].bytes) << "the same ticket";

    ASSERT_TRUE(desk->reprint_order("O1", "receipt"));
    ASSERT_TRUE(desk->reprint_order("O1", "Bar_58"));
    ASSERT_TRUE(desk->reprint_order("O1"));
    EXPECT_FALSE(desk->reprint_order("NO_SUCH_ORDER"));
    EXPECT_FALSE(desk->reprint_order("O1", "Pastry"));
    const auto all = by_printer(paper());
    EXPECT_EQ(all.at("tcp:front").size(), 3u);
    EXPECT_EQ(all.at("tcp:bar").size(), 3u);
    EXPECT_EQ(all.at("tcp:kitchen").size(), 3u);
    for (const auto& [key, printed] : all)
        for (std::size_t i = 1; i < printed.size(); ++i) EXPECT_TRUE(printed[i].marked()) << key << " " << i;

    drain();
    // The reprint of that one, and the whole order's.
    EXPECT_EQ(count("🔁 Kitchen ticket for Order #O1 reprinted on Kitchen_XP80 (marked REPRINT)."), 2u);
    EXPECT_EQ(count("❌ Order #NO_SUCH_ORDER is not an order of "), 1u);
    EXPECT_EQ(count("❌ Order #O1 has nothing to print for Pastry."), 1u);
    int reprints = 0;
    for (const auto& p : recent()) reprints += p.reprint && mb::printout_state_text(p) == "reprint";
    EXPECT_EQ(reprints, 6);
}

}  // namespace

namespace {

// Killed while finishing a bill whose ticket waits for a printer that is still down: the next start
// finishes the bill without a second waiting copy, so the ticket prints once when the printer is back.
TEST_F(Printouts, ABillFinishedAgainWhileItsTicketWaitsAddsNoSecondCopy) {
    cfg->set("failover_to_default", false);
    printers->refuse({"tcp:kitchen"});
    start();
    const std::string stamp = mbtest::iso_utc();
    settle("O1", stamp);
    ASSERT_TRUE(wait_prefix("   ❌ Ticket failed for Kitchen_XP80: Connection refused; it will be tried again"));
    stop();
    // As an earlier version left a bill killed in the middle: pending, with its printouts recorded.
    const auto at = mb::Journal::open(journal()).journal->bill("O1")->stamp_utc;
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    mb::Journal::open(journal()).journal->bill_pending("O1", stamp, at, now);
    for (int run = 0; run < 2; ++run) {
        start();
        ASSERT_TRUE(wait_prefix("⏮ Order #O1: its printing was not finished", run + 1));
        ASSERT_TRUE(wait_prefix("📥 [QUEUED] Order #O1", run + 2));
        let_polls_pass();
        stop();
        mb::Journal::open(journal()).journal->bill_pending("O1", stamp, at, now);
    }
    int waiting = 0;
    for (const auto& p : recent()) waiting += mb::life_of(p) == mb::Life::waiting;
    EXPECT_EQ(waiting, 1);
    printers->refuse({});
    start();
    ASSERT_TRUE(wait_prefix("✅ Kitchen ticket for Order #O1 printed on Kitchen_XP80, "));
    let_polls_pass();
    EXPECT_EQ(on("tcp:kitchen").size(), 1u);
    EXPECT_EQ(on("tcp:front").size(), 1u);
}

}  // namespace
