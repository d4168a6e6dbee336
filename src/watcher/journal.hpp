#pragma once
// The print journal: every bill the watcher took on and every printout it made, kept in SQLite beside the
// settings file so that what was promised survives a restart, a crash or a power cut. The only code that
// speaks SQL; what the rows mean, and which change is allowed when, is the printout owner's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/timestamp.hpp"

struct sqlite3;

namespace mb {

struct JournalError : std::runtime_error {
    using std::runtime_error::runtime_error;
    bool busy = false;  // another program held the file past the wait
    bool gone = false;  // the file was removed while it was open
};

// Beside the settings file.
std::filesystem::path default_journal_path();

enum class BillState { pending, handled, given_up };
enum class PrintoutState { pending, sending, printed, failed };

struct JournalBill {
    std::string order_id;
    std::string stamp;                  // bill_printed_at as the backend served it
    std::optional<UtcTime> stamp_utc;   // the same, read (backend time)
    BillState state = BillState::pending;
    int tries = 0;                      // failed tries of this stamp
    std::optional<UtcTime> first_failure, next_try;
    std::string last_error;
    std::optional<UtcTime> taken_on;    // when this stamp was first taken on
};

struct JournalPrintout {
    std::int64_t id = 0;
    std::string order_id, stamp;
    std::string what;  // "receipt" or "ticket"
    std::string station, printer_key;
    std::string bytes;
    PrintoutState state = PrintoutState::pending;
    std::optional<UtcTime> created, sending_at, printed_at;
    int attempts = 0;
    std::string last_error;
    bool reprint = false;                       // went out marked REPRINT or REPRINT?
    std::optional<UtcTime> stamp_utc;           // the bill's time, for bill order
    // A failed printout is waiting for its next try while this is set; without it its tries have ended.
    std::optional<UtcTime> first_failure, next_try;
    std::string instead;                        // failed over: the printer that printed it instead
    std::int64_t copy_of = 0;                   // a failover copy of that printout
    // One printout of an order: "receipt", or "ticket:" and the Main Categories it carries ("ticket:M1+M3";
    // rows of earlier versions name the station's printer key). Every row of a slot (the bill sent again, a
    // failover copy, a reprint, the same dishes on another printer) is a copy of the same paper.
    std::string slot;
    std::optional<UtcTime> demand_at;           // when it was asked for: the bill taken on, or the reprint asked
    std::string claimant;                       // who sends it, while it is sending
    std::optional<UtcTime> uncertain_at;        // a try at this time may have reached paper
    std::string job;                            // the print queue's job while it is sending ("Kitchen#31")
    std::string mark;                           // the marks it went out with ("REPRINT", "LATE", …)
    bool plain = false;                         // bytes without marks (rows of older versions carry theirs)
    std::int64_t settled_by = 0;                // stopped waiting: this copy of its slot reached paper
    bool retry_asked = false;                   // Retry now: tried at once, however its printer stands
    bool asked = false;                         // a reprint the operator asked for
    std::string lines;                          // what its result line adds: a ticket's summary and items
    std::string contents;                       // a ticket's dishes, as plan_printouts wrote them (JSON)
    // Where it stands: life_of (printout_life.hpp).
};

class Journal {
public:
    struct Opening {
        std::unique_ptr<Journal> journal;
        bool created = false;       // there was no journal before
        std::string damaged_as;     // a damaged journal was kept aside under this name
        std::string damage;         // and this is what was wrong with it
    };
    struct Options {
        // Each commit is on the disk before it returns (a power cut keeps it). Off for simulations, where
        // only the process dies.
        bool durable = true;
        std::chrono::milliseconds busy_wait{5000};  // how long to wait for another program's lock
        std::string vfs;  // SQLite's file layer by name; the system's when empty (a crash test brings its own)
    };
    // Opens the journal, or makes it. A file SQLite cannot read, or one that fails its integrity check, is
    // kept aside and a new journal started. Throws JournalError when no journal can be had at all.
    static Opening open(const std::filesystem::path& path, Options options);
    static Opening open(const std::filesystem::path& path) { return open(path, Options{}); }
    // Another connection to a journal that open() has checked already (a second thread, the window's
    // Printouts tab, the terminal): no integrity check, which reads the whole file. Throws JournalError.
    static std::unique_ptr<Journal> attach(const std::filesystem::path& path, Options options);
    static std::unique_ptr<Journal> attach(const std::filesystem::path& path) { return attach(path, Options{}); }
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Runs `body` as one transaction, committed when it returns and rolled back when it throws. Calls
    // inside it join it. Every method below is its own transaction when called outside one.
    void transaction(const std::function<void()>& body);
    // Called before each commit: a simulation throws here to die at that boundary.
    std::function<void()> before_commit;
    // Called once, before the next transaction begins outside any other: a simulation lets a second
    // process act between two of this connection's steps here.
    std::function<void()> before_transaction;
    // The process dies: the connection goes without a word, what was not committed with it. Every later
    // call fails with a JournalError.
    void sever();
    // Commits made so far: each is a wait for the disk.
    std::int64_t commits() const;
    // The file is still the one opened (not deleted or replaced while open).
    bool still_there() const;
    const std::filesystem::path& path() const { return path_; }

    // -- Bills
    std::optional<JournalBill> bill(const std::string& order_id) const;
    // The bill is taken on (again, for a new stamp: its tries start over and it is asked for anew).
    void bill_pending(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc,
                      UtcTime now);
    void bill_handled(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc,
                      UtcTime now);
    // One more failed try; the next one is due at `next_try`.
    void bill_retry(const std::string& order_id, const std::string& error, UtcTime now, UtcTime next_try);
    void bill_given_up(const std::string& order_id, const std::string& error);
    // Bills taken on and not finished, oldest stamp first.
    std::vector<JournalBill> pending_bills() const;
    // Whether this order's bill, with this stamp, was handled or given up already.
    bool done(const std::string& order_id, const std::string& stamp) const;

    // Bills up to this time count as seen: the mark of a listener's first start, moved on as it handles
    // bills. Never moves back. A journal without one has never had a listener.
    std::optional<UtcTime> mark() const;
    void set_mark(UtcTime at);
    // Whether a listener ever ran on this journal (the terminal and the window make one too).
    bool listened() const;
    void set_listened();
    // When the listener last polled, on this computer's clock: how long it was away. Written without a
    // wait for the disk; a power cut that loses it only makes the absence look longer.
    std::optional<UtcTime> alive() const;
    void set_alive(UtcTime at);
    // The agents last seen listening for the target (JSON text, as the listener wrote it), for the
    // terminal's list; written lightly, as `alive`.
    std::string agents_seen() const;
    void set_agents_seen(const std::string& json);

    // -- Printouts
    // Kept as given (its state, claim and mark included); returns its id.
    std::int64_t insert_printout(const JournalPrintout& p);
    std::optional<JournalPrintout> printout(std::int64_t id) const;
    // Every row of one slot of an order, oldest first, without bytes.
    std::vector<JournalPrintout> slot_rows(const std::string& order_id, const std::string& slot) const;
    // Every row of an order, oldest first, without bytes.
    std::vector<JournalPrintout> rows_of(const std::string& order_id) const;
    // The rows a printer still owes, in bill order, without bytes: not tried yet, waiting, or asked again.
    std::vector<JournalPrintout> queue_for(const std::string& printer_key) const;
    // Printers with such rows.
    std::vector<std::string> queued_printers() const;
    // Moves a row to `sending` for `claimant` when it is still in the state (and retry request) it was read
    // in: the compare-and-set that lets one claimant alone send it. False when someone else moved it.
    bool claim(const JournalPrintout& as_read, const std::string& claimant, UtcTime now, const std::string& mark,
               bool reprint);
    void set_job(std::int64_t id, const std::string& job);
    void printed(std::int64_t id, UtcTime now);
    // Another agent may have put it on paper (its claim between the agents has no outcome): its next copy
    // says REPRINT?.
    void may_have_printed_elsewhere(std::int64_t id, UtcTime at);
    // Failed; tried again at `next_try`, or never when it is empty. `uncertain_at`: the try may have printed.
    void failed(std::int64_t id, const std::string& error, std::optional<UtcTime> next_try, UtcTime now,
                std::optional<UtcTime> uncertain_at = std::nullopt);
    // Back to where it was before its claim, untried: the agent stopped before it went out.
    void unclaim(std::int64_t id, PrintoutState back_to);
    // The station did not take `id`; its copy printed on `instead`.
    void failed_over(std::int64_t id, const std::string& instead);
    // It stops waiting: `by`, a copy of its slot, reached paper.
    void settle(std::int64_t id, std::int64_t by);
    // Retry now: waiting ones are due at once, failed ones whose tries had ended start afresh.
    void retry_now(const std::vector<std::int64_t>& ids, UtcTime now);
    void retry_done(std::int64_t id);
    std::vector<JournalPrintout> printouts(PrintoutState state) const;
    // Those some claimant was sending, oldest first.
    std::vector<JournalPrintout> sending() const;
    // The newest printouts first, without their bytes: what the operator is shown.
    std::vector<JournalPrintout> recent_printouts(int limit, bool only_problems = false) const;
    // Waiting, or failed with no more tries, and not printed since.
    int problem_count() const;
    // A bill's own printouts (no reprints, no failover copies) taken on before `before` that are not on
    // paper and not printed elsewhere or since, oldest first, without bytes.
    std::vector<JournalPrintout> not_on_paper(UtcTime before) const;
    // Printers with a waiting printout, and the newest reason.
    std::vector<std::pair<std::string, std::string>> waiting_printers() const;
    std::vector<JournalPrintout> printouts_of(const std::string& order_id) const;

    // A listener's daily tidy-up: printouts older than `bytes_age` lose their bytes, bills and printouts
    // older than `age` go; nothing that still waits or is not finished.
    void prune(UtcTime now, std::chrono::hours bytes_age, std::chrono::hours age);

private:
    Journal(sqlite3* db, std::filesystem::path path);
    void exec(const char* sql) const;
    void begin();
    void commit();
    sqlite3* db_;
    std::filesystem::path path_;
    mutable std::recursive_mutex mu_;
    // One transaction that waits for no disk flush (outside another transaction): for what a crash may
    // lose without harm.
    void write_lightly(const std::function<void()>& body);
    int depth_ = 0;
    std::int64_t commits_ = 0;
    std::uint64_t file_id_ = 0;
    bool in_memory_ = false;
    bool durable_ = true;
    bool quiet_ = false;  // a commit that waits for no disk
};

}  // namespace mb
