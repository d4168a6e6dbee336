#pragma once
// A deterministic world for the print path: the program's listening run (its lock, journal, recovery, bill
// watch, dispatcher planning and printout owner, the owner stepped or its lanes as threads under a seeded
// scheduler), driven with simulated clocks, a backend of bills (sent again, failing, with clocks off),
// printers that take, refuse, reset mid-job or lose a job in their queue, an operator, and crashes at any
// journal commit. Everything in memory is dropped at a crash; the journal file and the paper stay.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_lock.hpp"
#include "printers/discovered_printer.hpp"
#include "printers/job_follower.hpp"
#include "printers/print_job.hpp"
#include "seeded_lanes.hpp"
#include "temp_dir.hpp"
#include "watcher/backend_bills.hpp"
#include "watcher/bill_watch.hpp"
#include "watcher/journal.hpp"
#include "watcher/listening.hpp"
#include "watcher/printout_owner.hpp"
#include "watcher/standby_gate.hpp"

namespace mbtest::sim {

struct Clock final : mb::OwnerClock {
    mb::Steady steady_now = mb::Steady(std::chrono::hours(1000));
    mb::UtcTime wall_now = mb::UtcTime(std::chrono::seconds(1'800'000'000));
    mb::Steady steady() const override { return steady_now; }
    mb::UtcTime wall() const override { return wall_now; }
};

// One sheet that came out of a printer.
struct Sheet {
    std::string printer, order, slot;
    bool whole = true;
    bool reprint = false, question = false, late = false, failover = false;
    int banners = 0;  // REPRINT headings above it: never more than one
    std::int64_t row = 0;
    int attempt = 0;
    bool unmarked() const { return !reprint && !question; }
};

// A printer that says it is out of paper is sent nothing; one that runs out mid-job prints part of the
// sheet and clears the rest when asked; one that confirms late holds the job past the agent's wait and
// prints it whole later, before the next job it takes (or when all is well again).
enum class PrinterMode { takes, refuses, resets, resets_after, loses, paper_out, runs_out, confirms_late };
const char* mode_name(PrinterMode m);

// How often each fault and each mark on paper was met, over every sequence of this process: a run that
// never meets one proves nothing of it.
std::map<std::string, long>& reached();

struct SimBill {
    std::string id, stamp;
    mb::UtcTime at;  // the stamp, read
    bool kitchen = false, bar = false;
    bool while_off = false;  // settled while no agent was connected
    bool excused = false;    // settled so long before the next start that it is not caught up
};

class World;

// One run of the agent: the program's own listening run (the lock, the journal, the recovery, the bill
// watch, the hand-over to the owner) over the world's backend and printers, its owner stepped. Dropped at
// a crash, started again on the same journal.
class Agent {
public:
    // `opened`: sees the journal before the run writes to it. `lanes`: the owner runs as the program's
    // listener, its lanes' threads under this scheduler; without, it is stepped by the caller.
    Agent(World& world, const std::filesystem::path& journal, std::string claimant,
          const std::function<void(mb::Journal&)>& opened = {}, SeededLanes* lanes = nullptr);
    // With the standby set up: the program's StandbyGate over the world's lease and claims, its term
    // counted on `clock` (this till's monotonic clock).
    // `cut`: while true, none of its requests reach the backend (they time out), its printers still in reach.
    Agent(World& world, const std::filesystem::path& journal, std::string claimant, std::function<mb::Steady()> clock,
          std::function<bool()> cut);
    ~Agent();
    // The program's start: takes the lock, opens the journal, recovers what the last run left.
    void open();
    void poll();
    // One step of every printer with work; true when one did something. Under the scheduler: the lanes
    // run until they are quiet; throws Crash when the process died on one of them.
    bool step_all();
    mb::Journal& journal() { return listening_->journal(); }
    mb::PrintoutOwner& owner() { return listening_->owner(); }
    const std::string& claimant() const { return claimant_; }
    bool handing_back() const;  // bills handed back and waiting for their next try
    bool connected() const { return listening_->connected(); }
    mb::BillPlan plan(const mb::Json& order, bool asked);
    // The standby's steps as the program's listener takes them: tries to take the lease (then judges what
    // the journal owes and every bill from before by the claims, as a takeover does), renews it, and says
    // whether it holds it.
    bool take_lease();
    void renew_lease();
    bool holds_lease() const;
    void release_lease();
    bool standby() const { return gate_ != nullptr; }

private:
    void make(const std::filesystem::path& journal, const std::function<void(mb::Journal&)>& opened);
    std::unique_ptr<mb::BackendClient> lease_sb_, claims_sb_;
    std::unique_ptr<mb::StandbyGate> gate_;
    bool lease_ready_ = false;
    bool stood_by_ = false;  // another held the lease when this run first asked: a takeover
    mb::UtcTime began_{};    // the run's start, on the backend's clock
    std::optional<mb::UtcTime> cutoff_;
    World& world_;
    std::string claimant_;
    mb::BackendClient backend_;  // reads answered by the world's backend, without a network
    SeededLanes* lanes_;
    std::unique_ptr<mb::Listening> listening_;
};

class World {
public:
    World();
    Clock clock;
    // The backend's own clock, which this computer's clock steps do not move; the till stamps bills by its
    // clock, and the backend's answers say its time (Date), each maybe off.
    mb::UtcTime server_now = mb::UtcTime(std::chrono::seconds(1'800'000'000));
    std::chrono::milliseconds till_ahead{0}, backend_ahead{0};
    int backend_faults = 0;  // reads that fail (a 503, or no answer), from now on
    int faults_met = 0;
    int read_faults = 0;     // an order's reads that fail with a 503 (its poll still answers)
    // Printers reached directly; the others are print queues that name their jobs.
    std::set<std::string> direct{"kitchen"};
    std::map<std::string, PrinterMode> printers{
        {"front", PrinterMode::takes}, {"kitchen", PrinterMode::takes}, {"bar", PrinterMode::takes}};
    std::vector<Sheet> paper;
    std::map<std::string, Sheet> limbo;  // jobs a print queue lost track of: they may still come out
    // The print queues' jobs as their scheduler keeps them, by name ("front#3"), asked by the program's
    // own job follower.
    struct QueuedJob {
        mb::JobLook::State state = mb::JobLook::State::pending;
        bool handed = false;   // its printer has it
        bool started = false;  // its processing began
        std::vector<std::string> printer_reasons;
        Sheet sheet;
    };
    std::map<std::string, QueuedJob> jobs;
    std::unique_ptr<mb::PrintQueue> scheduler;  // the print system the follower asks
    std::map<std::string, std::vector<Sheet>> held;  // by printer: printed late, not confirmed in time
    std::set<std::tuple<std::string, std::int64_t, int>> claims_sent;  // claimant, row, attempt
    bool sent_twice = false;
    std::vector<SimBill> bills;
    std::set<std::string> alive;  // claimants of processes that run
    // An interleaving: runs once, just before the next send reaches a printer (or that printer).
    std::function<void()> before_next_send;
    std::string sending_order;  // the order of the printout being sent now
    std::map<std::string, std::function<void()>> before_send_to;
    std::vector<std::string> lines;
    int job_seq = 0;

    // The standby's lease and claims as the backend's database keeps them (the SQL file's rules, on the
    // backend's clock): one holder at a time, each taking raises the epoch, a claim unique per printout of a
    // bill's stamp, and the fence that refuses a claim or an outcome of any other holder or epoch, or after
    // the lease ran out.
    struct LeaseBook {
        std::string holder;
        std::int64_t epoch = 0;
        mb::UtcTime expires{};
        std::vector<mb::Json> claims;  // id, order_id, bill_stamp, printout, holder, epoch, outcome
        int fenced = 0;                // writes the fence refused
    } lease;

    mb::UtcTime backend_now() const { return server_now + backend_ahead; }
    mb::UtcTime till_now() const { return server_now + till_ahead; }
    mb::SendResult send(const mb::JournalPrintout& row, std::string_view bytes);
    mb::SendResult send_now(const mb::JournalPrintout& row, std::string_view bytes);
    SeededLanes* lanes = nullptr;  // the agent's lanes' scheduler, when they run as threads
    bool lanes_spun = false;       // they never went quiet
    bool lanes_strayed = false;    // one ended on an exception the program does not catch
    std::optional<bool> job_fate(const std::string& job);
    mb::AgentSettings settings() const;
    const mb::PrinterTable& printer_table() const;
    // The backend's view of its bills: the newest stamp of each order.
    std::vector<mb::Json> rows() const;
    void fail_read();
    // The whole copies of an order's slot, in the order they came out.
    std::vector<Sheet> copies(const std::string& order, const std::string& slot) const;
    // Paper judged: each slot of each order's latest bill that is `needed` came out, none twice unmarked,
    // a failover banner only on the default printer. One line each into `out`.
    void judge_paper(const std::function<bool(const SimBill&)>& needed, std::vector<std::string>& out) const;
};

class Sim {
public:
    // `lanes_seed`: the agent's lanes run as the program's threads under a scheduler of this seed;
    // without, the owner is stepped one printer at a time.
    explicit Sim(std::optional<std::uint64_t> lanes_seed = std::nullopt);
    ~Sim();
    World world;
    std::unique_ptr<Agent> agent;
    // The agent dies at its journal's k-th commit from now (0: not armed).
    int crash_at = 0;

    // The agent.
    void start();
    void crash();
    void arm_crash(int commits) { crash_at = commits; }
    // The backend and the till.
    std::string settle(bool kitchen, bool bar);
    void send_again(const std::string& id);
    void settle_many_with_one_stamp(int n);
    // Time: both clocks, or the wall clock alone (someone set it).
    void advance(std::chrono::milliseconds d);
    void wall_step(std::chrono::milliseconds d);
    // The agent's loop for a while: a poll each second, the printers stepped between.
    void run(std::chrono::milliseconds d, std::chrono::milliseconds tick = std::chrono::milliseconds(500));
    void poll();
    void step();
    void agent_step(const std::string& printer);
    // The operator: on the listening agent, or (desk) from a second process with a connection of its own.
    void retry_now(int pick);
    void reprint(int pick);
    void reprint_order(const std::string& id);
    void desk_reprint(const std::string& id, int crash_after_commits = 0);
    void desk_retry_now(int pick);
    // A second process steps in: while the agent's next send is at its printer, or before the agent's next
    // journal transaction. `what`: 0 Retry now (pick), 1 --reprint of the order in hand (or of a bill).
    void during_next_send(int what, int pick);
    void before_next_transaction(int what, int pick);
    // Retry now (pick) from a second process on a thread of its own, started before the agent's next
    // journal transaction and held at its printer until the agent's action is through: the agent's claim
    // can meet that copy in flight.
    void in_flight_at_next_transaction(int pick);
    // The listener's daily tidy-up, now, or with this computer's clock a month ahead for it.
    void tidy(bool month_ahead);
    // Another listener on the same journal: refused while this one runs. True when it was.
    bool second_listener_refused() const;
    // Queued jobs a print queue lost track of: they print, or they never do.
    void spooler_settles(bool prints);
    // Everything back to normal (printers take, backend answers, the operator presses Retry now on what
    // failed for good), run until nothing waits.
    void heal();
    // What went wrong, one line each: a lost slot, two unmarked copies of one, a claim sent twice.
    std::vector<std::string> problems() const;
    // The whole copies of an order's slot, in the order they came out.
    std::vector<Sheet> copies(const std::string& order, const std::string& slot) const { return world.copies(order, slot); }
    std::string last_bill() const { return world.bills.empty() ? "" : world.bills.back().id; }

private:
    template <class F>
    void agent_does(F&& f);
    // The second process held at its printer, let go once the agent's action is through.
    struct InFlight;
    std::shared_ptr<InFlight> in_flight_;
    void let_in_flight_go();
    void arm_in_flight(int pick, int tries);
    std::optional<std::uint64_t> lanes_seed_;
    std::unique_ptr<SeededLanes> lanes_;
    void drop_agent();
    mbtest::TempDir dir_;
    std::filesystem::path journal_path_;
    int starts_ = 0;
    int bill_seq_ = 0;
};

// Two tills with the standby set up, each the program's listening run on a journal of its own with the
// program's StandbyGate, sharing the world's backend (its lease and claims) and printers. Each till's
// monotonic clock may run behind the backend's. What the program's listener does around them, its renewal
// thread and its loop, is taken here as ticks: a renewal every 3 s of a 10 s term, a poll each second,
// the printers stepped between; a run whose lease ran out starts again and stands by.
class TwoTills {
public:
    TwoTills();
    ~TwoTills();
    World world;
    std::string settle(bool kitchen, bool bar);
    void run(std::chrono::milliseconds d);
    // Not stepped for `d` while the clocks run, as a process stopped and let go on.
    void pause(int till, std::chrono::milliseconds d);
    void crash(int till);
    // A clean stop: the lease let go at once.
    void stop(int till);
    void start(int till);
    // This till's monotonic clock steps back by `lag` now (it counts the lease it holds as longer than it is).
    void lag(int till, std::chrono::milliseconds lag);
    // Its requests do not reach the backend for `d`; its printers still do.
    void cut_off(int till, std::chrono::milliseconds d);
    void heal();
    // The till whose run holds the lease now (0 when neither does).
    int holder() const;
    std::vector<std::string> problems() const;

private:
    struct Till {
        std::unique_ptr<Agent> agent;
        std::filesystem::path journal;
        std::chrono::milliseconds lag{0}, paused{0}, cut{0}, since_renew{0};
        int starts = 0;
    };
    void tick(int i, std::chrono::milliseconds d, bool poll);
    Agent* holder_agent() const;
    mbtest::TempDir dir_;
    Till tills_[2];
    int bill_seq_ = 0;
};

}  // namespace mbtest::sim
