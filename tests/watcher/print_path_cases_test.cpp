// The print path where failure paths meet, one named sequence each, in the simulated world: a bill sent
// again while its printouts wait, failover copies and the mark, ties in the catch-up, a Retry now from a
// second process, clocks that are off or step, a reprint before a bill's own printing, a crash in the
// middle of a failover or of a print queue's job, and one dead printer among healthy ones. Each ends
// with the same promise as the generated sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "print_sim.hpp"
#include "watcher/journal.hpp"

using namespace std::chrono_literals;
using mbtest::sim::PrinterMode;
using mbtest::sim::Sheet;
using mbtest::sim::Sim;

namespace {

class PrintPath : public ::testing::Test {
protected:
    Sim s;
    void SetUp() override { s.start(); }
    void TearDown() override {
        s.heal();
        const auto problems = s.problems();
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        if (HasFailure())
            for (const auto& l : s.world.lines) std::cerr << "  | " << l << "\n";
    }
    void printer(const std::string& key, PrinterMode m) { s.world.printers[key] = m; }
    std::size_t sends_to(const std::string& key) const {
        std::size_t n = 0;
        for (const auto& sheet : s.world.paper) n += sheet.printer == key;
        return n;
    }
    bool said(const std::string& text) const {
        return std::any_of(s.world.lines.begin(), s.world.lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// 1. Sent again while its first printouts wait for a dead printer: when it is back, the second copy of
// each says REPRINT as well as LATE.
TEST_F(PrintPath, ABillSentAgainWhileItWaitsPrintsItsSecondCopyMarked) {
    printer("front", PrinterMode::refuses);
    printer("kitchen", PrinterMode::refuses);
    const auto id = s.settle(true, false);
    s.run(2s);
    s.send_again(id);
    s.run(2s);
    printer("front", PrinterMode::takes);
    printer("kitchen", PrinterMode::takes);
    s.run(40s);
    for (const char* slot : {"receipt", "ticket:kitchen"}) {
        const auto c = s.copies(id, slot);
        ASSERT_EQ(c.size(), 2u) << slot;
        EXPECT_TRUE(c[0].unmarked() && c[0].late) << slot;
        EXPECT_TRUE(c[1].reprint && c[1].late) << slot;
    }
}

// 2a. A bill that printed, sent again while its station is down: the copy on the default printer is marked.
TEST_F(PrintPath, AFailoverCopyOfATicketThatPrintedBeforeIsMarked) {
    const auto id = s.settle(true, false);
    s.run(2s);
    printer("kitchen", PrinterMode::refuses);
    s.send_again(id);
    s.run(2s);
    const auto c = s.copies(id, "ticket:kitchen");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0].unmarked());
    EXPECT_TRUE(c[1].failover && c[1].reprint) << "FOR KITCHEN, and REPRINT";
}

// 2b. A ticket failed over; the station is back when the bill is sent again: its ticket counts the copy.
TEST_F(PrintPath, AStationsTicketAfterItsFailoverCopyIsMarked) {
    printer("kitchen", PrinterMode::refuses);
    const auto id = s.settle(true, false);
    s.run(2s);
    printer("kitchen", PrinterMode::takes);
    s.run(15s);  // past the station's next try: the new ticket asks it first
    s.send_again(id);
    s.run(2s);
    const auto c = s.copies(id, "ticket:kitchen");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0].failover && c[0].unmarked());
    EXPECT_EQ(c[1].printer, "kitchen");
    EXPECT_TRUE(c[1].reprint);
}

// 3. More bills with one stamp than a page holds, settled while the agent was off: each prints, once.
TEST_F(PrintPath, BillsThatShareAStampArePagedWithoutLoopOrLoss) {
    s.crash();
    s.advance(30s);
    s.settle_many_with_one_stamp(150);
    s.advance(30s);
    s.start();
    s.run(5s);
    std::size_t receipts = 0;
    for (const Sheet& sheet : s.world.paper) receipts += sheet.slot == "receipt";
    EXPECT_EQ(receipts, 150u);
}

// 5. Retry now from a second process while the agent tries the same printout: one goes out.
TEST_F(PrintPath, RetryNowFromASecondProcessAndTheAgentsTryNeverBothSend) {
    printer("front", PrinterMode::refuses);
    const auto id = s.settle(false, false);
    s.run(2s);
    printer("front", PrinterMode::takes);
    // The agent's try claimed it; just before it reaches the printer, the operator's Retry now runs.
    s.world.before_next_send = [&] { s.desk_retry_now(0); };
    s.run(12s);
    EXPECT_EQ(s.copies(id, "receipt").size(), 1u);
    // And the other way round: the operator's try claimed it, the agent steps meanwhile.
    printer("front", PrinterMode::refuses);
    const auto next = s.settle(false, false);
    s.run(2s);
    printer("front", PrinterMode::takes);
    s.world.before_next_send = [&] { s.step(); };
    s.desk_retry_now(0);
    s.run(12s);
    EXPECT_EQ(s.copies(next, "receipt").size(), 1u);
    EXPECT_FALSE(s.world.sent_twice);
}

// The agent read its printer's queue just before another process's Retry now claimed the same printout,
// and its own claim comes while that copy is at the printer: only the row's state tells the two apart, and
// the agent's claim must lose. The second process runs on a thread of its own, held at its printer.
TEST_F(PrintPath, AClaimFromAReadBeforeAnotherProcessClaimedLosesWhileThatCopyIsAtThePrinter) {
    printer("front", PrinterMode::refuses);
    const auto id = s.settle(false, false);
    s.run(2s);
    printer("front", PrinterMode::takes);
    s.advance(30s);  // its next try is due
    std::promise<void> at_printer, go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::thread desk;
    s.agent->journal().before_transaction = [&] {
        s.world.before_next_send = [&] {
            at_printer.set_value();
            released.wait();
        };
        desk = std::thread([&] { s.desk_retry_now(0); });
        at_printer.get_future().wait();
    };
    s.agent_step("front");
    go_on.set_value();
    ASSERT_TRUE(desk.joinable()) << "the agent claimed nothing";
    desk.join();
    s.run(5s);
    EXPECT_EQ(s.copies(id, "receipt").size(), 1u);
    for (const auto& p : s.problems()) ADD_FAILURE() << p;
}

// 6. A till whose clock is ahead stamps one bill hours ahead: the mark stays at the backend's present, so
// a bill settled while the agent is off still prints at the next start.
TEST_F(PrintPath, ABillStampedAheadDoesNotMoveTheMarkPastThePresent) {
    s.world.till_ahead = 2h;
    s.settle(false, false);
    s.run(2s);
    s.world.till_ahead = 0ms;
    s.crash();
    s.advance(30s);
    const auto off = s.settle(true, false);
    s.advance(30s);
    s.start();
    s.run(3s);
    EXPECT_EQ(s.copies(off, "receipt").size(), 1u);
}

// 7. --reprint while the bill waits after a backend fault: the reprint is the station's first ticket,
// and the bill's own printing, when its reads pass, says its printouts are out without printing them.
TEST_F(PrintPath, AReprintWhileTheBillIsPendingIsItsFirstTicketAndIsNotRepeated) {
    s.world.read_faults = 1;
    const auto id = s.settle(true, false);
    s.run(2s);  // handed back; tried again in 5 s
    s.desk_reprint(id);
    ASSERT_EQ(s.copies(id, "ticket:kitchen").size(), 1u);
    EXPECT_TRUE(s.copies(id, "ticket:kitchen")[0].unmarked()) << "the station's only ticket is no reprint";
    s.run(30s);
    EXPECT_EQ(s.copies(id, "ticket:kitchen").size(), 1u);
    EXPECT_EQ(s.copies(id, "receipt").size(), 1u);
    EXPECT_TRUE(said("   🍳 Kitchen ticket → Kitchen: printed at "));
    EXPECT_TRUE(said("by a reprint; not printed again"));
    EXPECT_FALSE(said("before the agent stopped"));
}

// 8. A crash after the failover copy went out, before the journal heard of it: the next start prints the
// station's ticket under REPRINT?, and the start after that prints nothing more.
TEST_F(PrintPath, ACrashInTheMiddleOfAFailoverLeavesOneUnmarkedCopy) {
    s.world.direct.insert("front");  // no print queue to ask afterwards
    printer("kitchen", PrinterMode::refuses);
    const auto id = s.settle(true, false);
    s.poll();
    s.agent->owner().step("front");    // the receipt
    s.agent->owner().step("kitchen");  // refused: its copy goes to the front
    s.world.before_send_to["front"] = [&] { s.arm_crash(1); };  // dies at the commit that records the copy
    s.agent_step("front");
    ASSERT_FALSE(s.agent) << "died";
    ASSERT_EQ(s.copies(id, "ticket:kitchen").size(), 1u);
    printer("kitchen", PrinterMode::takes);
    s.start();
    s.run(15s);
    auto c = s.copies(id, "ticket:kitchen");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].printer, "kitchen");
    EXPECT_TRUE(c[1].question) << "the copy may have come out";
    s.crash();
    s.start();
    s.run(15s);
    EXPECT_EQ(s.copies(id, "ticket:kitchen").size(), 2u) << "no third copy";
}

// A crash as the failover copy reaches the default printer, the station still down after the restart:
// the next copy goes to the default printer again, and it says the first may have come out.
TEST_F(PrintPath, ACrashAsTheFailoverCopyReachesPaperMarksTheNextCopy) {
    s.world.direct.insert("front");
    printer("kitchen", PrinterMode::refuses);
    const auto id = s.settle(true, false);
    s.poll();
    s.agent->owner().step("front");
    s.agent->owner().step("kitchen");
    s.world.before_send_to["front"] = [&] { s.arm_crash(1); };
    s.agent_step("front");
    ASSERT_FALSE(s.agent) << "died";
    s.start();
    s.run(15s);
    const auto c = s.copies(id, "ticket:kitchen");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].printer, "front");
    EXPECT_TRUE(c[1].failover);
    EXPECT_TRUE(c[1].question) << "the first copy may have come out";
}

// 9. A print queue that loses track of a job it could not cancel: the copy elsewhere says the job may
// still print; when it does, one copy of the two is unmarked. A crash while a queue prints: its answer
// settles it at the next start.
TEST_F(PrintPath, AQueuesLostJobIsFollowedUpAndACrashMidJobIsAskedAfter) {
    printer("bar", PrinterMode::loses);
    const auto id = s.settle(false, true);
    s.run(2s);
    auto c = s.copies(id, "ticket:bar");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].failover && c[0].question);
    EXPECT_TRUE(said("may still print"));
    s.spooler_settles(true);
    EXPECT_EQ(s.copies(id, "ticket:bar").size(), 2u);

    printer("bar", PrinterMode::takes);
    s.run(15s);
    const auto next = s.settle(false, true);
    // The job is named, then it prints, then the agent dies before recording it.
    s.world.before_send_to["bar"] = [&] { s.arm_crash(2); };
    s.run(2s);
    ASSERT_FALSE(s.agent);
    ASSERT_EQ(s.copies(next, "ticket:bar").size(), 1u);
    s.start();
    s.run(5s);
    s.crash();
    s.start();
    s.run(5s);
    EXPECT_EQ(s.copies(next, "ticket:bar").size(), 1u) << "the queue said it printed";
}

// A queue's job its printer had started on, cancelled as the follower gave up on it, and the agent dies
// before it records that the job may have printed: the queue says cancelled at the restart, which is no
// word on the paper, so the next copy still says REPRINT?.
TEST_F(PrintPath, AJobCancelledAfterItsPrinterStartedOnItIsNotTakenForOneThatNeverPrinted) {
    printer("bar", PrinterMode::resets_after);
    const auto id = s.settle(false, true);
    s.world.before_send_to["bar"] = [&] { s.arm_crash(2); };
    s.run(3s);
    ASSERT_FALSE(s.agent);
    ASSERT_EQ(s.copies(id, "ticket:bar").size(), 1u);
    printer("bar", PrinterMode::takes);
    s.start();
    s.run(15s);
    const auto c = s.copies(id, "ticket:bar");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[1].question) << "the second copy says the first may have printed";
    for (const auto& p : s.problems()) ADD_FAILURE() << p;
}

// A queue's job that completed with its printer out of paper at its end, and the agent died before it
// recorded that: the restart asks the queue, and a job done with paper out is no printout on paper.
TEST_F(PrintPath, AJobDoneWithThePaperOutIsNotTakenForAPrintoutAfterACrash) {
    printer("front", PrinterMode::runs_out);
    const auto id = s.settle(false, false);
    s.world.before_send_to["front"] = [&] { s.arm_crash(2); };
    s.run(2s);
    ASSERT_FALSE(s.agent);
    printer("front", PrinterMode::takes);
    s.start();
    s.run(15s);
    const auto c = s.copies(id, "receipt");
    ASSERT_EQ(c.size(), 1u) << "a whole receipt, after the part";
    EXPECT_TRUE(c[0].question);
    for (const auto& p : s.problems()) ADD_FAILURE() << p;
}

// 10a. A reprint puts a waiting printout on paper: the waiting one stops waiting.
TEST_F(PrintPath, AWaitingPrintoutThatAReprintPrintedIsNotPrintedAgain) {
    printer("front", PrinterMode::refuses);
    const auto id = s.settle(false, false);
    s.run(2s);
    printer("front", PrinterMode::takes);
    s.desk_reprint(id);
    s.settle(false, false);
    s.run(30s);
    EXPECT_EQ(s.copies(id, "receipt").size(), 1u);
    EXPECT_TRUE(said("it is not printed again"));
}

// A ticket whose station refuses it at its first try goes to the default printer at once: under its
// banner, and not LATE, for it did not wait.
TEST_F(PrintPath, AFailoverCopyAtTheFirstFailureIsNotLate) {
    printer("kitchen", PrinterMode::refuses);
    const auto id = s.settle(true, false);
    s.run(2s);
    const auto c = s.copies(id, "ticket:kitchen");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].failover);
    EXPECT_FALSE(c[0].late);
    EXPECT_TRUE(c[0].unmarked());
}

// A printer back after an outage owes three receipts and has printed the first when a new bill comes: the
// new one goes behind the two it still owes, so paper comes out in bill order.
TEST_F(PrintPath, ANewBillWaitsBehindWhatItsPrinterStillOwes) {
    printer("front", PrinterMode::refuses);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(s.settle(false, false));
    s.run(2s);
    printer("front", PrinterMode::takes);
    s.advance(15s);
    s.agent_step("front");
    ASSERT_EQ(s.world.paper.size(), 1u);
    ids.push_back(s.settle(false, false));
    s.poll();
    s.run(5s);
    std::vector<std::string> order;
    for (const auto& sheet : s.world.paper) order.push_back(sheet.order);
    EXPECT_EQ(order, ids);
}

// A try cut off mid-job may have printed; a clean refusal after it does not make that less so: the copy
// that prints at last says REPRINT?.
TEST_F(PrintPath, ACleanFailureAfterACutOffTryKeepsTheQuestion) {
    s.world.direct.insert("front");
    printer("front", PrinterMode::resets);
    const auto id = s.settle(false, false);
    s.poll();
    s.agent_step("front");
    printer("front", PrinterMode::refuses);
    s.run(15s);
    printer("front", PrinterMode::takes);
    s.run(60s);
    const auto c = s.copies(id, "receipt");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].question);
}

// --reprint from another process while the agent's own printout is at its printer: nothing reached paper
// yet, but the agent's copy may be coming out, so the reprint says REPRINT?.
TEST_F(PrintPath, AReprintWhileTheAgentsCopyIsAtItsPrinterAsksIfItPrinted) {
    const auto id = s.settle(false, false);
    s.during_next_send(1, 0);
    s.run(2s);
    const auto c = s.copies(id, "receipt");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0].question) << "the reprint, sent while the agent's copy was on its way";
    EXPECT_TRUE(c[1].unmarked());
}

// 10b. --reprint racing a start: the start does not take the reprint's printout for a crash's leftover.
TEST_F(PrintPath, AStartDuringAReprintLeavesItsPrintoutToIt) {
    const auto id = s.settle(true, false);
    s.run(2s);
    s.world.before_next_send = [&] {
        s.crash();
        s.start();
    };
    s.desk_reprint(id);
    s.run(15s);
    EXPECT_EQ(s.copies(id, "receipt").size(), 2u);
    EXPECT_EQ(s.copies(id, "ticket:kitchen").size(), 2u);
}

// 14. The wall clock set back an hour, or forward two: tries run on the monotonic clock.
TEST_F(PrintPath, WallClockStepsNeitherDelayTriesNorEndThem) {
    printer("front", PrinterMode::refuses);
    const auto first = s.settle(false, false);
    s.run(2s);
    s.world.read_faults = 1;
    const auto handed = s.settle(false, false);
    s.run(2s);
    s.wall_step(-1h);
    printer("front", PrinterMode::takes);
    s.run(15s);
    EXPECT_EQ(s.copies(first, "receipt").size(), 1u) << "not an hour late";
    EXPECT_EQ(s.copies(handed, "receipt").size(), 1u) << "the handed-back bill is not an hour late either";

    printer("front", PrinterMode::refuses);
    const auto later = s.settle(false, false);
    s.run(2s);
    s.wall_step(2h);
    s.run(60s);
    EXPECT_FALSE(said("was not printed: Front did not take it")) << "its tries did not end";
    printer("front", PrinterMode::takes);
    s.run(130s);
    EXPECT_EQ(s.copies(later, "receipt").size(), 1u);
}

// 14. The backend's Date three hours ahead of the bills' stamps: a bill settled after the start prints.
TEST_F(PrintPath, ABillSettledAfterTheStartPrintsWhateverTheBackendsClock) {
    s.crash();
    s.world.backend_ahead = 3h;
    s.start();
    const auto id = s.settle(true, false);
    s.run(3s);
    EXPECT_EQ(s.copies(id, "receipt").size(), 1u);
}

// 15. One printer down holds up no other: tickets of new bills print at once while the receipt printer
// is off, and a station that failed is not tried again for each new bill.
TEST_F(PrintPath, OneDeadPrinterHoldsUpNoOther) {
    printer("front", PrinterMode::refuses);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(s.settle(true, false));
        s.run(1250ms);
        EXPECT_EQ(s.copies(ids.back(), "ticket:kitchen").size(), 1u) << "printed with its own poll";
    }
    printer("front", PrinterMode::takes);
    s.run(15s);
    std::vector<std::string> receipts;
    for (const Sheet& sheet : s.world.paper)
        if (sheet.slot == "receipt") receipts.push_back(sheet.order);
    EXPECT_EQ(receipts, ids) << "the backlog in bill order";

    printer("bar", PrinterMode::refuses);
    for (int i = 0; i < 3; ++i) {
        const auto id = s.settle(false, true);
        s.run(1250ms);
        EXPECT_EQ(s.copies(id, "ticket:bar").size(), 1u) << "failed over at once";
    }
    EXPECT_EQ(sends_to("bar"), 0u);
    EXPECT_TRUE(said("Bar is not answering"));
}

// Waiting printouts go in bill order, not in the order they were recorded: an older bill handed back by a
// backend fault is recorded after a newer one.
TEST_F(PrintPath, WaitingPrintoutsGoInBillOrderNotInTheOrderTheyWereMade) {
    printer("front", PrinterMode::refuses);
    s.world.read_faults = 1;
    const auto older = s.settle(false, false);
    s.advance(10ms);
    const auto newer = s.settle(false, false);
    s.run(12s);
    printer("front", PrinterMode::takes);
    s.run(60s);
    std::vector<std::string> receipts;
    for (const Sheet& sheet : s.world.paper)
        if (sheet.slot == "receipt") receipts.push_back(sheet.order);
    EXPECT_EQ(receipts, (std::vector<std::string>{older, newer}));
}

// The first try again comes after the first wait (10 s), not the second (30 s).
TEST_F(PrintPath, APrinterIsTriedAgainAfterTheFirstWait) {
    printer("front", PrinterMode::refuses);
    const auto id = s.settle(false, false);
    s.run(1s);
    printer("front", PrinterMode::takes);
    s.run(8s);
    EXPECT_TRUE(s.copies(id, "receipt").empty()) << "not before its time";
    s.run(3s);
    EXPECT_EQ(s.copies(id, "receipt").size(), 1u);
}

// A reprint of a reprint carries one REPRINT heading.
TEST_F(PrintPath, AReprintOfAReprintCarriesOneHeading) {
    const auto id = s.settle(false, false);
    s.run(2s);
    s.reprint(0);
    s.run(1s);
    s.reprint(0);  // the newest printed: the reprint
    s.run(1s);
    const auto c = s.copies(id, "receipt");
    ASSERT_EQ(c.size(), 3u);
    for (std::size_t i = 1; i < c.size(); ++i) EXPECT_EQ(c[i].banners, 1) << i;
}

}  // namespace

// A bill settled just before a stop, and too old to catch up by the backend's clock at the next start, is
// kept as given up with its own stamp: a tidy-up with this computer's clock a month ahead keeps it too.
TEST_F(PrintPath, ABillTooOldToCatchUpIsStillKnownAfterATidyWithTheClockAhead) {
    s.world.backend_ahead = 3h;
    const auto id = s.settle(false, false);
    s.wall_step(3h);
    s.crash();
    s.start();
    s.tidy(true);
    EXPECT_TRUE(said("⏭ Not printed: 1 bill(s)"));
    EXPECT_TRUE(s.copies(id, "receipt").empty());
}
