#pragma once
// The print journal: every bill the watcher took on and every printout it made, kept in SQLite beside the
// settings file so that what was promised survives a restart, a crash or a power cut. Every change is a
// committed transaction, synced to disk before the call returns. The only code that speaks SQL.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/timestamp.hpp"

struct sqlite3;

namespace mb {

struct JournalError : std::runtime_error {
    using std::runtime_error::runtime_error;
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
    bool reprint = false;
    std::optional<UtcTime> stamp_utc;           // the bill's time, for bill order
    // A failed printout is waiting for its next try while this is set; without it its tries have ended.
    std::optional<UtcTime> first_failure, next_try;
    std::string instead;                        // failed over: the printer that printed it instead
    std::int64_t copy_of = 0;                   // a failover copy of that printout
    bool printed_later = false;                 // failed, but the same printout reached paper since (recent_printouts)

    bool waiting() const { return state == PrintoutState::failed && next_try.has_value(); }
    // Failed, and nobody will try it again unless asked.
    bool failed_for_good() const { return state == PrintoutState::failed && !next_try && instead.empty(); }
};

class Journal {
public:
    struct Opening {
        std::unique_ptr<Journal> journal;
        bool created = false;       // there was no journal before
        std::string damaged_as;     // a damaged journal was kept aside under this name
        std::string damage;         // and this is what was wrong with it
    };
    // Opens the journal, or makes it. A file SQLite cannot read, or one that fails its integrity check, is
    // kept aside and a new journal started. Throws JournalError when no journal can be had at all.
    static Opening open(const std::filesystem::path& path);
    // Another connection to a journal that open() has checked already (a second thread, the window's
    // Printouts tab, the terminal): no integrity check, which reads the whole file. Throws JournalError.
    static std::unique_ptr<Journal> attach(const std::filesystem::path& path);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // -- Bills
    std::optional<JournalBill> bill(const std::string& order_id) const;
    // The bill is taken on (again, for a new stamp: its tries start over).
    void bill_pending(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc);
    void bill_handled(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc);
    // One more failed try; the next one is due at `next_try`.
    void bill_retry(const std::string& order_id, const std::string& error, UtcTime now, UtcTime next_try);
    void bill_given_up(const std::string& order_id, const std::string& error);
    // Bills taken on and not finished, oldest stamp first.
    std::vector<JournalBill> pending_bills() const;
    // Whether this order's bill, with this stamp, was handled or given up already.
    bool done(const std::string& order_id, const std::string& stamp) const;

    // Bills up to this time count as seen: the mark of a first start, moved on by the watcher as it
    // handles bills. Never moves back.
    std::optional<UtcTime> mark() const;
    void set_mark(UtcTime at);

    // -- Printouts
    // Kept as pending, with its bytes; returns its id.
    std::int64_t add_printout(const JournalPrintout& p);
    // Written before the bytes go out: a printout still sending at start was cut off.
    void printout_sending(std::int64_t id, UtcTime now);
    void printout_printed(std::int64_t id, UtcTime now);
    // Failed; tried again at `next_try`, or never when it is empty.
    void printout_failed(std::int64_t id, const std::string& error, std::optional<UtcTime> next_try = std::nullopt);
    // The station did not take `id`; its copy `copy` reached paper on `instead`. One transaction, so a
    // crash between the two can never leave the station's copy to be tried again.
    void printout_failed_over(std::int64_t id, std::int64_t copy, const std::string& instead, UtcTime now);
    // A printout cut off while it was being tried again: it waits once more, with these bytes.
    void printout_requeue(std::int64_t id, const std::string& bytes, UtcTime next_try);
    // A failover copy that did not print either: the station's own printout carries the story.
    void forget_printout(std::int64_t id);
    // Asked to try these again now (waiting ones, or failed ones whose tries had ended: they start afresh).
    void retry_now(const std::vector<std::int64_t>& ids, UtcTime now);
    std::optional<JournalPrintout> printout(std::int64_t id) const;
    std::vector<JournalPrintout> printouts(PrintoutState state) const;
    // The printers with a waiting printout due by `now`, and each printer's waiting ones in bill order.
    // Waiting ones printed since (the bill was sent again) stop waiting first.
    std::vector<std::string> due_printers(UtcTime now) const;
    std::vector<JournalPrintout> waiting_for(const std::string& printer_key) const;
    std::optional<UtcTime> next_due() const;
    // The newest printouts first, without their bytes: what the operator is shown.
    std::vector<JournalPrintout> recent_printouts(int limit, bool only_problems = false) const;
    // Waiting, or failed with no more tries, and not printed since.
    int problem_count() const;
    std::vector<JournalPrintout> printouts_of(const std::string& order_id) const;
    // When the same printout of this order (its receipt, or its ticket for this printer) first reached
    // paper, if it ever did.
    std::optional<UtcTime> first_printed(const std::string& order_id, const std::string& what,
                                         const std::string& printer_key) const;

    // Drops bills and printouts untouched for longer than `age`.
    void forget_older_than(UtcTime now, std::chrono::hours age);

private:
    explicit Journal(sqlite3* db) : db_(db) {}
    void exec(const char* sql) const;
    sqlite3* db_;
};

}  // namespace mb
