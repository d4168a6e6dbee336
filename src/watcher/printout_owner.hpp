#pragma once
// The one owner of a printout's life. Every way a printout can reach paper goes through here: a new
// bill, a bill sent again, a timed retry, a printer's return, Retry now, Reprint, Reprint order,
// --reprint, the failover, the print queue's answer and the recovery at start. Its transitions are the
// only way a printout reaches a printer:
//
//   * a claim before the bytes go out: a compare-and-set in one journal transaction, so two threads or two
//     processes never send one row;
//   * the marks decided at that claim from what the journal knows reached paper for the same slot
//     (REPRINT, REPRINT?, the failover banner, LATE);
//   * one queue per printer, in bill order: a printer that is down or slow holds up only its own printouts.
//
// Times that decide when to try again run on the monotonic clock; the journal keeps wall times for the
// operator and for the next start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/agent_settings.hpp"
#include "printers/print_job.hpp"
#include "watcher/journal.hpp"
#include "watcher/printout_life.hpp"

namespace mb {

using Steady = std::chrono::steady_clock::time_point;

// After the first, second, third failed try of a printer; the last wait repeats.
inline const std::vector<std::chrono::milliseconds> PRINTOUT_RETRY_WAITS = {
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::minutes(1), std::chrono::minutes(2)};

// One printout of a bill, rendered.
struct PlannedPrintout {
    std::string what;         // "receipt" or "ticket"
    std::string dishes;       // a ticket's identity: the Main Categories it carries (the receipt has none)
    std::string station;      // the printer's name, for lines and banners
    std::string printer_key;  // where it goes
    std::string body;         // the bytes, without marks
    std::string lines;        // what its result line adds: a ticket's summary, then its item lines
    std::string contents;     // a ticket's dishes (JSON), to mark what changed when the bill comes again
    // Another agent may have put this printout on paper (it claimed it and recorded no outcome): its first
    // copy says REPRINT?. The bill's own maybe_elsewhere counts for every printout.
    std::optional<UtcTime> maybe_elsewhere;
};

struct BillPlan {
    std::string order_id, stamp;
    std::optional<UtcTime> stamp_utc;
    std::optional<UtcTime> taken_on;  // when this bill (this stamp) was taken on; now when unknown
    std::vector<PlannedPrintout> printouts;
    // A bill the watcher took on is recorded handled with its printouts; a reprint the operator asked for
    // records only its printouts.
    bool asked = false;
    std::optional<UtcTime> mark;  // the bills up to here are through: moved with the bill's own record
    // Another agent printed for this target until then and may have put this bill on paper: its first
    // copy says REPRINT?.
    std::optional<UtcTime> maybe_elsewhere;
};

// The clocks a decision reads; a simulation brings its own.
// A printer that is down now: its name, its last failure, and what it said it needs someone for (empty
// when it just does not answer).
struct DownPrinter {
    std::string name, why, needs;
};

struct OwnerClock {
    virtual ~OwnerClock() = default;
    virtual Steady steady() const { return std::chrono::steady_clock::now(); }
    virtual UtcTime wall() const {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
};

// Runs a listener's threads (a lane per printer, and the keeper). The program's are threads that wait on
// the clock; a simulation brings one that runs them one at a time, in an order its seed picks, on its own
// clock, so one seed replays one interleaving.
class LaneRunner {
public:
    virtual ~LaneRunner() = default;
    virtual std::thread start(std::function<void()> body) { return std::thread(std::move(body)); }
    // Called with `lk` held, and returns with it held: waits until `ready` (checked under `lk`), or until
    // `until` on the owner's clock (`now` is that clock now). `cv` is notified when `ready` may have changed.
    virtual void wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Steady until, Steady now,
                      const std::function<bool()>& ready) {
        cv.wait_until(lk, std::chrono::steady_clock::now() + (until - now), ready);
    }
    // Between two steps of a lane, with nothing held: another thread may go first.
    virtual void between_steps() {}
    virtual void join(std::thread& t) { t.join(); }
};

// "Receipt for Order #42", "Kitchen ticket for Order #42".
std::string printout_title(const JournalPrintout& p);
// "40 s", "3 min", "2 h 5 min".
std::string span_text(std::chrono::seconds d);
// What the operator is shown of a printout ("Receipt", "Kitchen ticket · Bar_58") and its state.
std::string printout_what(const JournalPrintout& p);
std::string printout_state_text(const JournalPrintout& p);
// What the owner says when its journal file is gone from under it.
JournalError journal_gone(const Journal& j);
// The slot of a printout: "receipt", or "ticket:" and the Main Categories it carries.
std::string slot_of(const std::string& what, const std::string& dishes);

// A printer that is down, as the lines say it: "Kitchen printer: paper out — …", or "Kitchen is not
// answering (Connection refused)" when it said nothing of what it needs.
std::string down_words(const std::string& printer, const std::string& why, const std::string& needs);
// A printer key named as the lines name it: a printer found here by its name (`found`), any other key
// as the manual fallback it prints through.
std::string key_label(const std::string& key, const std::string& found);

class PrintoutOwner {
public:
    enum class Mode {
        listener,  // every queued row of the journal is its own; each printer has a thread
        desk,      // a window action or the terminal: sends what it was asked for, now, on the caller's thread
        stepped,   // the listener's rules, stepped by the caller (a simulation)
    };
    struct Hooks {
        // The printer port: sends one claimed printout to its printer and says what became of it.
        std::function<SendResult(const JournalPrintout& claimed, std::string_view bytes)> send;
        // One block of activity lines; `order` is the order they belong to (empty for none).
        std::function<void(const std::string& order, const std::vector<std::string>& lines, const std::string& level)> emit;
        std::function<std::string(const std::string& key)> printer_name;  // a printer found here; empty for other keys
        // After a printout reached a printer: the printer may be asked how it is.
        std::function<void(const std::string& key, const std::string& station)> after_printed;
        std::function<AgentSettings()> settings;
        std::function<bool()> stopping;
        // Whether this agent may put anything on paper now (it holds the target's print lease, where one
        // is kept): while not, nothing is claimed or sent, and what waits stays as it is.
        std::function<bool()> may_print;
        // What became of a print-queue job a dead claimant left: printed, not printed, or nothing when unknown.
        std::function<std::optional<bool>(const std::string& job)> job_fate;
        // Whether the claimant that left a row sending still runs (another process's reprint, say).
        std::function<bool(const std::string& claimant)> claimant_alive;
        // A printer changed between answering and not answering.
        // `needs`: what the printer said it needs someone for, when it went down; when it comes back, what
        // it needed then.
        std::function<void(const std::string& key, bool down, const std::string& why, const std::string& needs)>
            printer_state;
        // Something the operator should hear of even with the window closed: "failover" (a station's
        // printout went to the default printer) or "tries_ended" (a printout's tries are over).
        std::function<void(const std::string& kind, const std::string& key, const std::string& text)> notice;
    };
    struct Options {
        Mode mode = Mode::desk;
        std::vector<std::chrono::milliseconds> waits = PRINTOUT_RETRY_WAITS;
        const OwnerClock* clock = nullptr;  // the real clocks when null
        LaneRunner* runner = nullptr;       // the program's threads when null
        std::string claimant;               // who this owner claims as; made up when empty
        // How often a listener reads the journal for work another process asked for (Retry now).
        std::chrono::milliseconds recheck{2000};
        std::chrono::hours prune_every{24};
    };

    PrintoutOwner(Journal& journal, Hooks hooks, Options options);
    ~PrintoutOwner();
    PrintoutOwner(const PrintoutOwner&) = delete;
    PrintoutOwner& operator=(const PrintoutOwner&) = delete;

    // Records a bill's printouts in one transaction with the bill, and hands them to their printers; a
    // desk sends them before it returns. Throws JournalError when the journal cannot be written: then
    // nothing was recorded and nothing goes out. Returns the printouts' ids.
    std::vector<std::int64_t> submit(const BillPlan& plan);

    // A listener's start: rows a run that ended left sending are settled (asked of their print queue, or
    // tried again under REPRINT?), then every printer with work gets its thread.
    void recover();
    void start();
    // Ends the threads once what is being sent is through; what was not sent stays for the next start.
    // Returns the orders that still have printouts to go.
    std::vector<std::string> stop();

    // One step of a printer's queue: settles or sends its next due printout. Returns true when it did
    // something (step again), false when nothing is due; `next` is then when something will be.
    bool step(const std::string& key, std::optional<Steady>* next = nullptr);
    // Every printer with queued work (the stepped mode's loop).
    std::vector<std::string> printers_with_work() const;

    // Retry now: a listener tries them on their printers' queues at once; a desk tries them here.
    // Returns how many did not print (a desk), 0 for a listener.
    int retry_now(const std::vector<std::int64_t>& ids);
    // Prints a printed printout again, as asked; true when it printed.
    bool reprint(std::int64_t id);

    // The dishes the newest copy of this paper that reached paper carried, as planned; empty when none did.
    std::string contents_on_paper(const std::string& order_id, const std::string& slot) const;
    // When the slot of this order first reached paper, if ever (any slot when empty).
    std::optional<UtcTime> first_paper(const std::string& order_id, const std::string& slot = "") const;
    // Printers known to be down now.
    std::vector<DownPrinter> down_printers() const;
    std::string key_name(const std::string& key) const;  // key_label with this owner's printers
    // Nothing is being sent to this printer, nor waits for it: it may be asked how it is.
    bool idle(const std::string& key) const;
    // A look at an idle printer: one that cannot print counts as down (its next printout still asks it
    // first), one seen able to print is back. Ignored when a printout got to the printer meanwhile.
    void printer_seen(const std::string& key, bool can_print, const std::string& why, const std::string& needs);
    // The agent's own promise watched: each printout of a bill taken on more than overdue_seconds ago
    // that is not on paper gets one line and one notice ("overdue") saying why, from what the owner
    // knows (its printer down and what it needs, its tries ended, its next try). Said once per printout.
    void say_overdue();
    // Printouts this owner printed and failed (a desk's tally).
    int printed() const { return printed_; }
    int failures() const { return failures_; }
    // Daily in a listener: bytes of printouts older than 14 days go, and bills older than 30 days.
    void prune_now();

private:
    struct Lane {
        bool down = false;
        bool known = false;      // its state was read (a listener learns it from its queue)
        std::string why;         // the last failure while down
        std::string needs;       // what it said it needs someone for, while down (paper out…)
        int failures = 0;        // tries failed in a row
        Steady probe_at{};       // while down, nothing goes before this
        std::optional<JournalPrintout> handed;  // claimed with its bill, not sent yet
        bool busy = false;
        Steady held_until{};     // held back by the agent, not the printer: nothing is tried before this
        bool held_said = false;  // the line of this hold was written
        std::thread thread;
        std::condition_variable cv;
        bool woken = false;
    };
    struct RowClock {
        Steady due;
        Steady first_failure;
    };
    struct Decision {
        enum Kind { send, settled, lost } kind = lost;
        Marks marks;
        std::string banner;  // the bytes above the body
        JournalPrintout by;  // settled: the copy that reached paper
    };

    Steady now_steady() const;
    UtcTime now_wall() const;
    AgentSettings settings() const;
    Lane& lane(const std::string& key);  // under mu_
    LaneRunner& runner();
    void learn(Lane& l, const std::vector<JournalPrintout>& queue);  // under mu_
    // Inside a journal transaction: what this printout may do now, from its slot's rows.
    Decision decide(const JournalPrintout& row, const std::vector<JournalPrintout>& slot) const;
    // Claims `row` under the marks decided (the journal's compare-and-set) and, when it was won, makes
    // the row what the journal now holds. Inside a transaction.
    bool take(JournalPrintout& row, const Decision& d, UtcTime now);
    // The rows of the order that are copies of the same paper as `row` (same_paper).
    std::vector<JournalPrintout> paper_rows(const JournalPrintout& row) const;
    // Claims a row as read (in one transaction) and gives the bytes to send, or nothing when it was settled
    // or someone else took it.
    std::optional<std::string> claim(JournalPrintout& row, bool first);
    void send_claimed(JournalPrintout row, std::string bytes);
    void on_printed(const JournalPrintout& row, UtcTime at);
    void on_failed(const JournalPrintout& row, const std::string& why, bool may_print, bool cut_by_stop,
                   const std::string& needs = "");
    void copy_failed(const JournalPrintout& row, const std::string& why, bool may_print);
    // The agent held it back (its print lease, say): back to waiting, no try spent.
    void on_held(const JournalPrintout& row, const std::string& why);
    // A station's ticket that failed (or meets its printer down): a copy goes to the default printer,
    // which tells the story when it is through. False when there is no failover to try.
    bool fail_over(const JournalPrintout& row, const std::string& why, bool uncertain);
    bool can_fail_over(const JournalPrintout& row, const AgentSettings& s);
    std::string default_down(const JournalPrintout& row, const AgentSettings& s);
    // Waiting: when it is tried again, or nothing once its tries are over.
    std::optional<UtcTime> schedule(const JournalPrintout& row, Lane& l, const AgentSettings& s, bool failed_now);
    void tries_ended(const JournalPrintout& row, const std::string& why, Steady first);
    RowClock& clock_of(const JournalPrintout& row);
    std::string waiting_note(const JournalPrintout& row, const AgentSettings& s) const;
    void emit(const std::string& order, const std::vector<std::string>& lines, const std::string& level);
    // A line per order whose printouts a run that ended had not sent yet.
    void say_left_over();
    void lane_loop(const std::string& key);
    void keeper_loop();
    void wake(const std::string& key);
    // A row's printer, named as the order's lines name it.
    std::string printer_of(const JournalPrintout& row) const;
    void ensure_thread(const std::string& key);  // under mu_

    Journal& journal_;
    Hooks hooks_;
    Options options_;
    OwnerClock real_clock_;
    std::string claimant_;
    mutable std::mutex mu_;
    std::map<std::string, Lane> lanes_;
    std::map<std::int64_t, RowClock> clocks_;
    std::set<std::int64_t> mine_;  // a desk's rows
    std::set<std::string> orders_this_run_;
    std::atomic<bool> stopping_{false};
    std::thread keeper_;
    std::condition_variable keeper_cv_;
    Steady pruned_at_{};
    std::atomic<int> printed_{0}, failures_{0};
    std::set<std::int64_t> overdue_said_;  // on the listener's thread alone
};

}  // namespace mb
