#include "watcher/journal.hpp"

#include <sqlite3.h>

#include <ctime>
#include <set>
#include <system_error>

#include "core/platform.hpp"

namespace mb {

namespace {

const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS bills (
  order_id TEXT PRIMARY KEY,
  stamp TEXT NOT NULL,
  stamp_utc INTEGER,
  state TEXT NOT NULL CHECK (state IN ('pending', 'handled', 'given_up')),
  tries INTEGER NOT NULL DEFAULT 0,
  first_failure INTEGER,
  next_try INTEGER,
  last_error TEXT NOT NULL DEFAULT '',
  updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS printouts (
  id INTEGER PRIMARY KEY,
  order_id TEXT NOT NULL,
  stamp TEXT NOT NULL,
  what TEXT NOT NULL CHECK (what IN ('receipt', 'ticket')),
  station TEXT NOT NULL,
  printer_key TEXT NOT NULL,
  bytes BLOB NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'sending', 'printed', 'failed')),
  created INTEGER NOT NULL,
  sending_at INTEGER,
  printed_at INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  reprint INTEGER NOT NULL DEFAULT 0,
  stamp_utc INTEGER,
  first_failure INTEGER,
  next_try INTEGER,
  instead TEXT NOT NULL DEFAULT '',
  copy_of INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS printouts_of_order ON printouts (order_id, what, printer_key);
CREATE INDEX IF NOT EXISTS printouts_by_state ON printouts (state);
)";

std::int64_t micros(UtcTime t) { return t.time_since_epoch().count(); }
UtcTime from_micros(std::int64_t v) { return UtcTime(std::chrono::microseconds(v)); }
std::int64_t now_micros() {
    return micros(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

BillState bill_state_of(const std::string& s) {
    if (s == "handled") return BillState::handled;
    if (s == "given_up") return BillState::given_up;
    return BillState::pending;
}
const char* printout_state_name(PrintoutState s) {
    switch (s) {
    case PrintoutState::pending: return "pending";
    case PrintoutState::sending: return "sending";
    case PrintoutState::printed: return "printed";
    case PrintoutState::failed: return "failed";
    }
    return "pending";
}
PrintoutState printout_state_of(const std::string& s) {
    if (s == "sending") return PrintoutState::sending;
    if (s == "printed") return PrintoutState::printed;
    if (s == "failed") return PrintoutState::failed;
    return PrintoutState::pending;
}

// One prepared statement; values are always bound, never written into the SQL.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) fail();
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind_blob(int i, const std::string& v) {
        check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Stmt& bind(int i, const std::optional<UtcTime>& v) {
        check(v ? sqlite3_bind_int64(s_, i, micros(*v)) : sqlite3_bind_null(s_, i));
        return *this;
    }
    // True while there is a row.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail();
        return false;
    }
    void run() {
        while (step()) {
        }
    }
    std::string text(int c) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(s_, c));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c))) : std::string();
    }
    std::int64_t integer(int c) const { return sqlite3_column_int64(s_, c); }
    std::optional<UtcTime> time(int c) const {
        if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
        return from_micros(sqlite3_column_int64(s_, c));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail();
    }
    [[noreturn]] void fail() const { throw JournalError(std::string("print journal: ") + sqlite3_errmsg(db_)); }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// A failed printout whose same printout (the order's receipt, or its ticket for that printer) reached
// paper later: nothing is missing any more.
#define PRINTED_LATER                                                                                          \
    "EXISTS (SELECT 1 FROM printouts later WHERE later.id > printouts.id AND later.state = 'printed' AND "     \
    "later.order_id = printouts.order_id AND later.what = printouts.what AND "                                 \
    "(printouts.what = 'receipt' OR later.printer_key = printouts.printer_key))"
#define PROBLEM "(state = 'failed' AND instead = '' AND NOT " PRINTED_LATER ")"

// Columns added to printouts since the first journals; an older file gains them at open.
const char* const ADDED_PRINTOUT_COLUMNS[][2] = {
    {"stamp_utc", "INTEGER"},
    {"first_failure", "INTEGER"},
    {"next_try", "INTEGER"},
    {"instead", "TEXT NOT NULL DEFAULT ''"},
    {"copy_of", "INTEGER NOT NULL DEFAULT 0"},
};

const char* const BILL_COLUMNS = "order_id, stamp, stamp_utc, state, tries, first_failure, next_try, last_error";

JournalBill read_bill(const Stmt& s) {
    JournalBill b;
    b.order_id = s.text(0);
    b.stamp = s.text(1);
    b.stamp_utc = s.time(2);
    b.state = bill_state_of(s.text(3));
    b.tries = static_cast<int>(s.integer(4));
    b.first_failure = s.time(5);
    b.next_try = s.time(6);
    b.last_error = s.text(7);
    return b;
}

const char* const PRINTOUT_COLUMNS =
    "id, order_id, stamp, what, station, printer_key, bytes, state, created, sending_at, printed_at, attempts, "
    "last_error, reprint, stamp_utc, first_failure, next_try, instead, copy_of";

JournalPrintout read_printout(const Stmt& s) {
    JournalPrintout p;
    p.id = s.integer(0);
    p.order_id = s.text(1);
    p.stamp = s.text(2);
    p.what = s.text(3);
    p.station = s.text(4);
    p.printer_key = s.text(5);
    p.bytes = s.text(6);
    p.state = printout_state_of(s.text(7));
    p.created = s.time(8);
    p.sending_at = s.time(9);
    p.printed_at = s.time(10);
    p.attempts = static_cast<int>(s.integer(11));
    p.last_error = s.text(12);
    p.reprint = s.integer(13) != 0;
    p.stamp_utc = s.time(14);
    p.first_failure = s.time(15);
    p.next_try = s.time(16);
    p.instead = s.text(17);
    p.copy_of = s.integer(18);
    return p;
}

// Why the file at `path` is no usable journal, or empty when it is one.
std::string damage_of(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    std::string first;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        first = t ? t : "";
    } else {
        first = sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
    return first == "ok" ? std::string() : first;
}

// The pragmas, the tables, and the columns an older journal lacks; empty on success, else why not.
std::string prepare(sqlite3* db) {
    std::string why;
    auto run = [&](const std::string& sql) {
        char* err = nullptr;
        if (why.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            why = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
    };
    // WAL and a full sync: a committed change is on the disk when the call returns, and a cut-off
    // write never damages what was committed before it.
    run("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    run(SCHEMA);
    if (!why.empty()) return why;
    std::set<std::string> have;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA table_info(printouts)", -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
        while (sqlite3_step(s) == SQLITE_ROW)
            if (const auto* n = reinterpret_cast<const char*>(sqlite3_column_text(s, 1))) have.insert(n);
        sqlite3_finalize(s);
    }
    for (const auto& [name, type] : ADDED_PRINTOUT_COLUMNS)
        if (!have.count(name)) run(std::string("ALTER TABLE printouts ADD COLUMN ") + name + " " + type);
    run("CREATE INDEX IF NOT EXISTS printouts_waiting ON printouts (printer_key, next_try)");
    return why;
}

sqlite3* open_file(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.string().c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw JournalError("cannot open the print journal " + path.string() + ": " + why);
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

}  // namespace

std::filesystem::path default_journal_path() { return home_dir() / ".mealbrook_printer.db"; }

Journal::Opening Journal::open(const std::filesystem::path& path) {
    Opening o;
    std::error_code ec;
    o.created = !std::filesystem::exists(path, ec);
    sqlite3* db = open_file(path);
    std::string damage = o.created ? std::string() : damage_of(db);
    if (damage.empty()) damage = prepare(db);
    if (!damage.empty()) {
        sqlite3_close(db);
        std::time_t t = std::time(nullptr);
        char when[32];
        std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", std::localtime(&t));
        const std::filesystem::path aside = path.string() + ".damaged-" + when;
        std::filesystem::rename(path, aside, ec);
        if (ec) throw JournalError("the print journal " + path.string() + " is damaged (" + damage +
                                   ") and cannot be moved aside: " + ec.message());
        for (const char* part : {"-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::rename(path.string() + part, aside.string() + part, ignored);
        }
        o.damaged_as = aside.string();
        o.damage = damage;
        db = open_file(path);
        if (const std::string why = prepare(db); !why.empty()) {
            sqlite3_close(db);
            throw JournalError("cannot start a new print journal " + path.string() + ": " + why);
        }
    }
    o.journal.reset(new Journal(db));
    return o;
}

std::unique_ptr<Journal> Journal::attach(const std::filesystem::path& path) {
    sqlite3* db = open_file(path);
    if (const std::string why = prepare(db); !why.empty()) {
        sqlite3_close(db);
        throw JournalError("cannot use the print journal " + path.string() + ": " + why);
    }
    return std::unique_ptr<Journal>(new Journal(db));
}

Journal::~Journal() { sqlite3_close(db_); }

void Journal::exec(const char* sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw JournalError("print journal: " + why);
    }
}

std::optional<JournalBill> Journal::bill(const std::string& order_id) const {
    Stmt s(db_, (std::string("SELECT ") + BILL_COLUMNS + " FROM bills WHERE order_id = ?").c_str());
    s.bind(1, order_id);
    if (!s.step()) return std::nullopt;
    return read_bill(s);
}

void Journal::bill_pending(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc) {
    // The same stamp keeps its tries; a new one starts over.
    Stmt s(db_,
           "INSERT INTO bills (order_id, stamp, stamp_utc, state, updated) VALUES (?1, ?2, ?3, 'pending', ?4) "
           "ON CONFLICT (order_id) DO UPDATE SET state = 'pending', updated = ?4, "
           "tries = CASE WHEN stamp = ?2 THEN tries ELSE 0 END, "
           "first_failure = CASE WHEN stamp = ?2 THEN first_failure ELSE NULL END, "
           "next_try = CASE WHEN stamp = ?2 THEN next_try ELSE NULL END, "
           "last_error = CASE WHEN stamp = ?2 THEN last_error ELSE '' END, "
           "stamp = ?2, stamp_utc = ?3");
    s.bind(1, order_id).bind(2, stamp).bind(3, stamp_utc).bind(4, now_micros()).run();
}

void Journal::bill_handled(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc) {
    Stmt s(db_,
           "INSERT INTO bills (order_id, stamp, stamp_utc, state, updated) VALUES (?1, ?2, ?3, 'handled', ?4) "
           "ON CONFLICT (order_id) DO UPDATE SET state = 'handled', stamp = ?2, stamp_utc = ?3, updated = ?4, "
           "next_try = NULL");
    s.bind(1, order_id).bind(2, stamp).bind(3, stamp_utc).bind(4, now_micros()).run();
}

void Journal::bill_retry(const std::string& order_id, const std::string& error, UtcTime now, UtcTime next_try) {
    Stmt s(db_,
           "UPDATE bills SET state = 'pending', tries = tries + 1, first_failure = COALESCE(first_failure, ?2), "
           "next_try = ?3, last_error = ?4, updated = ?5 WHERE order_id = ?1");
    s.bind(1, order_id).bind(2, micros(now)).bind(3, micros(next_try)).bind(4, error).bind(5, now_micros()).run();
}

void Journal::bill_given_up(const std::string& order_id, const std::string& error) {
    Stmt s(db_, "UPDATE bills SET state = 'given_up', next_try = NULL, last_error = ?2, updated = ?3 WHERE order_id = ?1");
    s.bind(1, order_id).bind(2, error).bind(3, now_micros()).run();
}

std::vector<JournalBill> Journal::pending_bills() const {
    Stmt s(db_, (std::string("SELECT ") + BILL_COLUMNS +
                 " FROM bills WHERE state = 'pending' ORDER BY stamp_utc IS NULL, stamp_utc, order_id")
                    .c_str());
    std::vector<JournalBill> out;
    while (s.step()) out.push_back(read_bill(s));
    return out;
}

bool Journal::done(const std::string& order_id, const std::string& stamp) const {
    Stmt s(db_, "SELECT 1 FROM bills WHERE order_id = ? AND stamp = ? AND state IN ('handled', 'given_up')");
    s.bind(1, order_id).bind(2, stamp);
    return s.step();
}

std::optional<UtcTime> Journal::mark() const {
    Stmt s(db_, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'mark'");
    if (!s.step()) return std::nullopt;
    return from_micros(s.integer(0));
}

void Journal::set_mark(UtcTime at) {
    Stmt s(db_,
           "INSERT INTO meta (key, value) VALUES ('mark', ?1) ON CONFLICT (key) DO UPDATE SET "
           "value = CASE WHEN CAST(value AS INTEGER) < ?1 THEN ?1 ELSE value END");
    s.bind(1, micros(at)).run();
}

std::int64_t Journal::add_printout(const JournalPrintout& p) {
    Stmt s(db_,
           "INSERT INTO printouts (order_id, stamp, what, station, printer_key, bytes, state, created, reprint, "
           "stamp_utc, copy_of) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?)");
    s.bind(1, p.order_id).bind(2, p.stamp).bind(3, p.what).bind(4, p.station).bind(5, p.printer_key);
    s.bind_blob(6, p.bytes).bind(7, now_micros()).bind(8, std::int64_t{p.reprint ? 1 : 0});
    s.bind(9, p.stamp_utc).bind(10, p.copy_of).run();
    return sqlite3_last_insert_rowid(db_);
}

void Journal::printout_sending(std::int64_t id, UtcTime now) {
    Stmt s(db_, "UPDATE printouts SET state = 'sending', sending_at = ?2, attempts = attempts + 1 WHERE id = ?1");
    s.bind(1, id).bind(2, micros(now)).run();
}

void Journal::printout_printed(std::int64_t id, UtcTime now) {
    // The reason it waited stays, for the record of a late printout.
    Stmt s(db_, "UPDATE printouts SET state = 'printed', printed_at = ?2, next_try = NULL WHERE id = ?1");
    s.bind(1, id).bind(2, micros(now)).run();
}

void Journal::printout_failed(std::int64_t id, const std::string& error, std::optional<UtcTime> next_try) {
    Stmt s(db_,
           "UPDATE printouts SET state = 'failed', last_error = ?2, next_try = ?3, "
           "first_failure = COALESCE(first_failure, ?4) WHERE id = ?1");
    s.bind(1, id).bind(2, error).bind(3, next_try).bind(4, now_micros()).run();
}

void Journal::printout_failed_over(std::int64_t id, std::int64_t copy, const std::string& instead, UtcTime now) {
    exec("BEGIN IMMEDIATE");
    try {
        Stmt(db_, "UPDATE printouts SET state = 'printed', printed_at = ?2 WHERE id = ?1").bind(1, copy).bind(2, micros(now)).run();
        Stmt(db_, "UPDATE printouts SET state = 'failed', next_try = NULL, instead = ?2 WHERE id = ?1")
            .bind(1, id)
            .bind(2, instead)
            .run();
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Journal::printout_requeue(std::int64_t id, const std::string& bytes, UtcTime next_try) {
    Stmt s(db_,
           "UPDATE printouts SET state = 'failed', bytes = ?2, next_try = ?3, reprint = 1, "
           "first_failure = COALESCE(first_failure, ?3) WHERE id = ?1");
    s.bind(1, id).bind_blob(2, bytes).bind(3, micros(next_try)).run();
}

void Journal::forget_printout(std::int64_t id) { Stmt(db_, "DELETE FROM printouts WHERE id = ?").bind(1, id).run(); }

void Journal::retry_now(const std::vector<std::int64_t>& ids, UtcTime now) {
    exec("BEGIN IMMEDIATE");
    try {
        for (std::int64_t id : ids) {
            // Tries that had ended start afresh, with a new time limit.
            Stmt(db_,
                 "UPDATE printouts SET next_try = ?2, first_failure = CASE WHEN next_try IS NULL THEN ?2 ELSE "
                 "first_failure END WHERE id = ?1 AND state = 'failed' AND instead = ''")
                .bind(1, id)
                .bind(2, micros(now))
                .run();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<JournalPrintout> Journal::printout(std::int64_t id) const {
    Stmt s(db_, (std::string("SELECT ") + PRINTOUT_COLUMNS + " FROM printouts WHERE id = ?").c_str());
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_printout(s);
}

std::vector<std::string> Journal::due_printers(UtcTime now) const {
    // One printed since needs no more tries: trying would print it twice.
    Stmt(db_, "UPDATE printouts SET next_try = NULL WHERE state = 'failed' AND next_try IS NOT NULL AND " PRINTED_LATER).run();
    Stmt s(db_,
           "SELECT printer_key FROM printouts WHERE state = 'failed' AND next_try IS NOT NULL AND next_try <= ? "
           "GROUP BY printer_key ORDER BY MIN(next_try)");
    s.bind(1, micros(now));
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
}

std::vector<JournalPrintout> Journal::waiting_for(const std::string& printer_key) const {
    Stmt s(db_, (std::string("SELECT ") + PRINTOUT_COLUMNS +
                 " FROM printouts WHERE printer_key = ? AND state = 'failed' AND next_try IS NOT NULL "
                 "ORDER BY stamp_utc IS NULL, stamp_utc, id")
                    .c_str());
    s.bind(1, printer_key);
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::optional<UtcTime> Journal::next_due() const {
    Stmt s(db_, "SELECT MIN(next_try) FROM printouts WHERE state = 'failed' AND next_try IS NOT NULL");
    if (!s.step()) return std::nullopt;
    return s.time(0);
}

std::vector<JournalPrintout> Journal::recent_printouts(int limit, bool only_problems) const {
    // The bytes are left out (an empty blob keeps the columns in place).
    std::string columns = PRINTOUT_COLUMNS;
    columns.replace(columns.find("bytes"), 5, "x''");
    Stmt s(db_, ("SELECT " + columns + ", state = 'failed' AND " PRINTED_LATER " FROM printouts" +
                 (only_problems ? " WHERE " PROBLEM : "") + " ORDER BY id DESC LIMIT ?")
                    .c_str());
    s.bind(1, std::int64_t{limit});
    std::vector<JournalPrintout> out;
    while (s.step()) {
        out.push_back(read_printout(s));
        out.back().printed_later = s.integer(19) != 0;
    }
    return out;
}

int Journal::problem_count() const {
    Stmt s(db_, "SELECT COUNT(*) FROM printouts WHERE " PROBLEM);
    s.step();
    return static_cast<int>(s.integer(0));
}

std::vector<JournalPrintout> Journal::printouts(PrintoutState state) const {
    Stmt s(db_, (std::string("SELECT ") + PRINTOUT_COLUMNS + " FROM printouts WHERE state = ? ORDER BY id").c_str());
    s.bind(1, std::string(printout_state_name(state)));
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::vector<JournalPrintout> Journal::printouts_of(const std::string& order_id) const {
    Stmt s(db_, (std::string("SELECT ") + PRINTOUT_COLUMNS + " FROM printouts WHERE order_id = ? ORDER BY id").c_str());
    s.bind(1, order_id);
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::optional<UtcTime> Journal::first_printed(const std::string& order_id, const std::string& what,
                                              const std::string& printer_key) const {
    // Receipts are one printout whatever printer they went to; tickets one per printer.
    Stmt s(db_,
           "SELECT MIN(printed_at) FROM printouts WHERE order_id = ?1 AND what = ?2 AND state = 'printed' "
           "AND (what = 'receipt' OR printer_key = ?3)");
    s.bind(1, order_id).bind(2, what).bind(3, printer_key);
    if (!s.step()) return std::nullopt;
    return s.time(0);
}

void Journal::forget_older_than(UtcTime now, std::chrono::hours age) {
    const std::int64_t before = micros(now - age);
    exec("BEGIN IMMEDIATE");
    try {
        Stmt(db_, "DELETE FROM printouts WHERE created < ? AND (state = 'printed' OR (state = 'failed' AND next_try IS NULL))")
            .bind(1, before)
            .run();
        Stmt(db_, "DELETE FROM bills WHERE updated < ? AND state <> 'pending'").bind(1, before).run();
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace mb
