// The print path, simulated: the program's listening run (journal, printout owner and its lanes, bill watch,
// dispatcher) against bills, printers, an operator, clocks and crashes that a generator (RapidCheck's
// stateful testing) throws at them. After every sequence, once the printers and the backend are back: every
// printout of every bill that should print reached paper, no printout came out twice without a mark, and no
// claim was sent twice. A failure prints its seed and the shrunk sequence of commands.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>
#include <rapidcheck/detail/TestListenerAdapter.h>

#include <cstdlib>
#include <iostream>

#include "print_sim.hpp"
#include "render/receipt.hpp"

using namespace std::chrono_literals;
using mbtest::sim::PrinterMode;
using mbtest::sim::Sim;

namespace {

// Two thousand sequences of up to about forty commands, unless RC_PARAMS says otherwise (a reproduction).
const bool configured = [] {
    // Told apart from the suite's own numbers, so a test that runs fewer sequences still honours them.
    if (std::getenv("RC_PARAMS")) ::setenv("MB_RC_PARAMS_SET", "1", 1);
    return ::setenv("RC_PARAMS", "max_success=2000 max_size=40", 0) == 0;
}();

// What the generator needs to know to make sensible commands.
struct Model {
    int bills = 0;
    bool up = true;
};

using Command = rc::state::Command<Model, Sim>;

std::string pick_bill(const Model& m, int pick) { return "S" + std::to_string(1 + pick % std::max(m.bills, 1)); }

struct Settle : Command {
    bool kitchen = *rc::gen::arbitrary<bool>();
    bool bar = *rc::gen::arbitrary<bool>();
    void apply(Model& m) const override { ++m.bills; }
    void run(const Model&, Sim& s) const override { s.settle(kitchen, bar); }
    void show(std::ostream& os) const override { os << "settle(kitchen=" << kitchen << ", bar=" << bar << ")"; }
};

struct SendAgain : Command {
    int pick = *rc::gen::inRange(0, 100);
    void checkPreconditions(const Model& m) const override { RC_PRE(m.bills > 0); }
    void run(const Model& m, Sim& s) const override { s.send_again(pick_bill(m, pick)); }
    void show(std::ostream& os) const override { os << "send_again(" << pick << ")"; }
};

struct Run : Command {
    int ms = *rc::gen::element(250, 1000, 3000, 12000, 45000);
    void run(const Model&, Sim& s) const override { s.run(std::chrono::milliseconds(ms)); }
    void show(std::ostream& os) const override { os << "run(" << ms << " ms)"; }
};

struct SetPrinter : Command {
    std::string key = *rc::gen::element<std::string>("front", "kitchen", "bar");
    PrinterMode mode = *rc::gen::element(PrinterMode::takes, PrinterMode::takes, PrinterMode::refuses,
                                          PrinterMode::resets, PrinterMode::resets_after, PrinterMode::loses,
                                          PrinterMode::paper_out, PrinterMode::runs_out, PrinterMode::confirms_late);
    void run(const Model&, Sim& s) const override { s.world.printers[key] = mode; }
    void show(std::ostream& os) const override { os << "printer(" << key << ", " << mbtest::sim::mode_name(mode) << ")"; }
};

struct BackendDown : Command {
    int reads = *rc::gen::inRange(1, 6);
    void run(const Model&, Sim& s) const override { s.world.backend_faults = reads; }
    void show(std::ostream& os) const override { os << "backend_down(" << reads << " reads)"; }
};

// Clocks that are off: this computer's (a step of its wall clock), the till's (ahead; one behind stamps
// bills before those printed already, which no page from the mark can find after a restart, as the README
// says), or the backend's Date.
struct Clocks : Command {
    int what = *rc::gen::element(0, 1, 2, 3);
    int hours = *rc::gen::element(-3, -1, 1, 2, 3);
    void run(const Model&, Sim& s) const override {
        switch (what) {
        case 0: s.wall_step(std::chrono::hours(hours)); break;
        // A till only runs further ahead here: one set back while the backend's Date and this computer's
        // clock both run ahead puts its new bills before the mark they allowed (the till set right with one
        // true clock is a case of its own).
        case 1: s.world.till_ahead = std::max(s.world.till_ahead, std::chrono::milliseconds(std::chrono::hours(std::abs(hours)))); break;
        case 2: s.world.backend_ahead = std::chrono::hours(hours); break;
        default: s.world.backend_ahead = 0ms;
        }
    }
    void show(std::ostream& os) const override {
        switch (what) {
        case 0: os << "this computer's clock steps " << hours << " h"; break;
        case 1: os << "till " << std::abs(hours) << " h ahead"; break;
        case 2: os << "backend Date " << hours << " h ahead"; break;
        default: os << "backend Date right";
        }
    }
};

struct CrashSoon : Command {
    int commits = *rc::gen::inRange(1, 8);
    void checkPreconditions(const Model& m) const override { RC_PRE(m.up); }
    void apply(Model& m) const override { m.up = false; }
    void run(const Model&, Sim& s) const override { s.arm_crash(commits); }
    void show(std::ostream& os) const override { os << "crash_at_commit(" << commits << ")"; }
};

struct Restart : Command {
    void apply(Model& m) const override { m.up = true; }
    void run(const Model&, Sim& s) const override {
        s.crash_at = 0;
        if (s.agent) s.crash();
        s.start();
    }
    void show(std::ostream& os) const override { os << "kill_and_start"; }
};

struct Operator : Command {
    int what = *rc::gen::element(0, 1, 2, 3, 4, 5);  // every action as often: inRange favours the low end
    int pick = *rc::gen::inRange(0, 100);
    int crash = *rc::gen::element(0, 0, 0, 1, 2, 3);
    void checkPreconditions(const Model& m) const override { RC_PRE(m.bills > 0); }
    void run(const Model& m, Sim& s) const override {
        switch (what) {
        case 0: s.retry_now(pick); break;
        case 1: s.reprint(pick); break;
        case 2: s.reprint_order(pick_bill(m, pick)); break;
        case 3: s.desk_reprint(pick_bill(m, pick), crash); break;
        case 4: s.desk_retry_now(pick); break;
        default: s.spooler_settles(pick % 2 == 0); break;
        }
    }
    void show(std::ostream& os) const override {
        static const char* names[] = {"retry_now", "reprint", "reprint_order", "desk_reprint", "desk_retry_now",
                                      "spooler_settles"};
        os << names[what] << "(" << pick << (what == 3 ? ", crash at " + std::to_string(crash) : "") << ")";
    }
};

// A second process that steps in where the agent is in the middle of something: while a printout is at
// its printer, or between two of the agent's journal transactions (between reading a queue and claiming
// from it, say).
struct SecondProcess : Command {
    int where = *rc::gen::element(0, 1, 2);  // during the next send, before the next transaction, in flight then
    bool reprint = *rc::gen::arbitrary<bool>();
    int pick = *rc::gen::inRange(0, 100);
    void checkPreconditions(const Model& m) const override { RC_PRE(m.bills > 0); }
    void run(const Model&, Sim& s) const override {
        if (where == 0) s.during_next_send(reprint ? 1 : 0, pick);
        else if (where == 1) s.before_next_transaction(reprint ? 1 : 0, pick);
        else s.in_flight_at_next_transaction(pick);
    }
    void show(std::ostream& os) const override {
        if (where == 2) {
            os << "retry_now(" << pick << ") held at its printer from the next transaction";
            return;
        }
        os << (reprint ? "reprint" : "retry_now") << "(" << pick << ") "
           << (where == 0 ? "during the next send" : "before the next transaction");
    }
};

// The listener's daily tidy-up, sometimes with this computer's clock a month ahead for the day; and a
// second listener on the same journal, which the lock refuses.
struct Tidy : Command {
    bool month_ahead = *rc::gen::arbitrary<bool>();
    void run(const Model&, Sim& s) const override { s.tidy(month_ahead); }
    void show(std::ostream& os) const override { os << "tidy" << (month_ahead ? "(clock a month ahead)" : "()"); }
};

struct SecondListener : Command {
    void run(const Model&, Sim& s) const override { RC_ASSERT(s.second_listener_refused()); }
    void show(std::ostream& os) const override { os << "second_listener"; }
};

// One generated sequence, then everything back: what reached paper is judged.
void one_sequence() {
    // One sequence in three runs the owner as the program's listener, its lanes' threads under a scheduler
    // of a generated seed; the others step it one printer at a time.
    const bool threads = *rc::gen::element(false, false, true);
    const std::uint64_t seed = *rc::gen::arbitrary<std::uint32_t>();
    Model model;
    Sim sim(threads ? std::optional<std::uint64_t>(seed) : std::nullopt);
    if (threads) ++mbtest::sim::reached()["the lanes' threads under a seeded scheduler"];
    sim.start();
    rc::state::check(model, sim,
                     rc::state::gen::execOneOfWithArgs<Settle, Settle, SendAgain, Run, Run, SetPrinter, BackendDown,
                                                       Clocks, CrashSoon, Restart, Operator, SecondProcess, Tidy,
                                                       SecondListener>());
    sim.heal();
    const auto problems = sim.problems();
    for (const auto& p : problems) RC_LOG() << p << "\n";
    RC_ASSERT(problems.empty());
}

TEST(PrintPathSimulation, NoBillLostNoCopyUnmarkedTwiceNoClaimSentTwice) {
    mbtest::sim::reached().clear();
    const bool held =
        rc::check("every printout on paper once, no copy unmarked twice, no claim sent twice", [] { one_sequence(); });
    EXPECT_TRUE(held);
    // Every fault and every mark was met, so the promise was tried where it is hard to keep.
    const auto& seen = mbtest::sim::reached();
    for (const auto& [what, n] : seen) std::cout << "  " << what << ": " << n << "\n";
    for (const char* what : {"refuses", "resets mid-job", "takes the job, then resets", "loses the job", "out of paper",
                             "runs out of paper mid-job", "confirms late", "backend fault",
                             "crash at a commit", "Retry now during a send", "reprint during a send",
                             "Retry now between two steps", "reprint between two steps", "Retry now in flight at the agent's claim", "tidy with the clock a month ahead",
                             "a second listener refused", "the lanes' threads under a seeded scheduler", "a lane's thread overtaken by another",
                             "mark REPRINT", "mark REPRINT?", "mark LATE", "mark FOR"})
        EXPECT_GT(seen.count(what) ? seen.at(what) : 0, 0) << what << " was never met";
}

}  // namespace

namespace {

using mbtest::sim::TwoTills;

// -- Two tills under the standby's lease, sharing the backend and the printers.

struct Tills {
    int bills = 0;
};
using TillCommand = rc::state::Command<Tills, TwoTills>;

struct TillSettle : TillCommand {
    bool kitchen = *rc::gen::arbitrary<bool>();
    bool bar = *rc::gen::arbitrary<bool>();
    void apply(Tills& m) const override { ++m.bills; }
    void run(const Tills&, TwoTills& t) const override { t.settle(kitchen, bar); }
    void show(std::ostream& os) const override { os << "settle(kitchen=" << kitchen << ", bar=" << bar << ")"; }
};

struct TillRun : TillCommand {
    int ms = *rc::gen::element(500, 1000, 3000, 8000, 15000);
    void run(const Tills&, TwoTills& t) const override { t.run(std::chrono::milliseconds(ms)); }
    void show(std::ostream& os) const override { os << "run(" << ms << " ms)"; }
};

struct TillFault : TillCommand {
    int which = *rc::gen::element(0, 1, 2, 2);  // 2: the till that holds the lease now
    int what = *rc::gen::element(0, 1, 2, 3, 4, 5);
    int ms = *rc::gen::element(4000, 9000, 12000, 20000);
    void run(const Tills&, TwoTills& t) const override {
        const int till = which == 2 ? t.holder() : which;
        switch (what) {
        case 0: t.pause(till, std::chrono::milliseconds(ms)); break;
        case 1: t.crash(till); break;
        case 2: t.stop(till); break;
        case 3: t.start(till); break;
        case 4: t.cut_off(till, std::chrono::milliseconds(ms)); break;
        default: t.lag(till, std::chrono::milliseconds(ms / 4)); break;
        }
    }
    void show(std::ostream& os) const override {
        static const char* names[] = {"pause", "crash", "stop", "start", "cut off from the backend", "clock steps back"};
        os << names[what] << "(" << (which == 2 ? std::string("the till that prints") : "till " + std::to_string(which));
        if (what == 0 || what == 4) os << ", " << ms << " ms";
        if (what == 5) os << ", " << ms / 4 << " ms";
        os << ")";
    }
};

struct TillPrinter : TillCommand {
    std::string key = *rc::gen::element<std::string>("front", "kitchen", "bar");
    PrinterMode mode = *rc::gen::element(PrinterMode::takes, PrinterMode::takes, PrinterMode::refuses,
                                          PrinterMode::resets_after, PrinterMode::paper_out);
    void run(const Tills&, TwoTills& t) const override { t.world.printers[key] = mode; }
    void show(std::ostream& os) const override { os << "printer(" << key << ", " << mbtest::sim::mode_name(mode) << ")"; }
};

struct TillBackendDown : TillCommand {
    int reads = *rc::gen::inRange(1, 8);
    void run(const Tills&, TwoTills& t) const override { t.world.backend_faults = reads; }
    void show(std::ostream& os) const override { os << "backend_down(" << reads << " requests)"; }
};

// The till that prints is cut off from the backend just as its clock steps back: it counts its lease as
// running seconds after the backend let the other take it, and when it reaches the backend again its
// claims meet the fence. Nothing of it goes to paper then; everything is on paper in the end, once unmarked.
TEST(PrintPathSimulation, TheFenceStopsATillWhoseClockKeepsItsLeaseTooLong) {
    mbtest::sim::reached().clear();
    TwoTills t;
    t.run(3000ms);
    const int first = t.holder();
    t.settle(true, true);
    t.run(2000ms);
    t.lag(first, 5000ms);
    t.cut_off(first, 11000ms);
    t.run(11000ms);
    EXPECT_NE(t.holder(), first) << "the other took the lease";
    for (int i = 0; i < 4; ++i) t.settle(true, true);
    t.run(4000ms);
    EXPECT_GT(mbtest::sim::reached()["a write the fence refused"], 0);
    t.heal();
    const auto problems = t.problems();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// A property run with fewer sequences than the suite's default, unless RC_PARAMS asks for a reproduction
// or for other numbers.
template <class F>
bool check_sequences(const std::string& description, int sequences, int size, F&& f) {
    using namespace rc::detail;
    TestParams params = configuration().testParams;
    if (std::getenv("MB_RC_PARAMS_SET") == nullptr) {
        params.maxSuccess = sequences;
        params.maxSize = size;
    }
    std::cerr << "\n- " << description << std::endl;
    TestMetadata metadata;
    metadata.id = description;
    metadata.description = description;
    TestListenerAdapter quiet;
    const TestResult result = checkProperty(toProperty(std::forward<F>(f)), metadata, params, quiet, configuration().reproduce);
    printResultMessage(result, std::cerr);
    std::cerr << std::endl;
    return result.template is<SuccessResult>();
}

TEST(PrintPathSimulation, TwoTillsUnderTheLeaseLoseNoPrintoutAndDoubleNoneUnmarked) {
    mbtest::sim::reached().clear();
    const bool held = check_sequences("two tills: every printout on paper, none twice unmarked", 400, 30, [] {
        Tills model;
        TwoTills tills;
        rc::state::check(model, tills,
                         rc::state::gen::execOneOfWithArgs<TillSettle, TillSettle, TillRun, TillRun, TillRun, TillFault,
                                                           TillFault, TillPrinter, TillBackendDown>());
        tills.heal();
        const auto problems = tills.problems();
        for (const auto& p : problems) RC_LOG() << p << "\n";
        RC_ASSERT(problems.empty());
    });
    EXPECT_TRUE(held);
    const auto& seen = mbtest::sim::reached();
    for (const auto& [what, n] : seen) std::cout << "  " << what << ": " << n << "\n";
    for (const char* what : {"the lease taken by another till", "a till paused", "a till cut off from the backend",
                             "a till stopped, its lease let go", "a till's run that lost the lease started again",
                             "a till's clock stepped back by more than the lease's margin", "mark REPRINT?"})
        EXPECT_GT(seen.count(what) ? seen.at(what) : 0, 0) << what << " was never met";
}

}  // namespace
