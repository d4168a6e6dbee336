/*
 * Keeps bills and their printouts as rows of an SQLite file, so that work in hand outlives the
 * process that took it on. The methods that change rows go through transaction(), which holds mu_
 * from BEGIN to COMMIT and joins a transaction already open; reads take mu_ too and copy their
 * rows out before the statement returns to its cache. A queued printout is taken by claim(), which
 * succeeds if the row is still as the caller read it, and then moves on through printed(),
 * failed() or unclaim(). Whether a failed row is still owed or shown as a problem follows from
 * several columns together, as QUEUED and PROBLEM spell out. open() checks the file and sets a
 * damaged one aside; attach() skips that check.
 */
#include "watcher/journal.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <ctime>
#include <set>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/platform.hpp"

namespace mb {

namespace {

// The tables as the first journals made them; what was added since follows below.
const char* const META_TABLE = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
// The text starts after CREATE TABLE IF NOT EXISTS and stops before the closing bracket, since
// table() in prepare() puts the added columns and the end behind it. The layout counts: table()
// looks for a line break, two spaces, the name and a space to tell whether a column is here
// already.
const char* const BILL_TABLE = R"(bills (
  order_id TEXT PRIMARY KEY,
  stamp TEXT NOT NULL,
  stamp_utc INTEGER,
  state TEXT NOT NULL CHECK (state IN ('pending', 'handled', 'given_up')),
  tries INTEGER NOT NULL DEFAULT 0,
  first_failure INTEGER,
  next_try INTEGER,
  last_error TEXT NOT NULL DEFAULT '',
  updated INTEGER NOT NULL)";
// The names in the state CHECK must match printout_state_name(), or a write with a name missing
// here fails.
const char* const PRINTOUT_TABLE = R"(printouts (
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
  copy_of INTEGER NOT NULL DEFAULT 0)";

// Columns added since the first journals; an older file gains them at open.
const char* const ADDED_PRINTOUT_COLUMNS[][2] = {
    {"stamp_utc", "INTEGER"},
    {"first_failure", "INTEGER"},
    {"next_try", "INTEGER"},
    {"instead", "TEXT NOT NULL DEFAULT ''"},
    {"copy_of", "INTEGER NOT NULL DEFAULT 0"},
    {"slot", "TEXT NOT NULL DEFAULT ''"},
    {"demand_at", "INTEGER"},
    {"claimant", "TEXT NOT NULL DEFAULT ''"},
    {"uncertain_at", "INTEGER"},
    {"job", "TEXT NOT NULL DEFAULT ''"},
    {"mark", "TEXT NOT NULL DEFAULT ''"},
    {"plain", "INTEGER NOT NULL DEFAULT 0"},
    {"settled_by", "INTEGER NOT NULL DEFAULT 0"},
    {"retry_asked", "INTEGER NOT NULL DEFAULT 0"},
    {"asked", "INTEGER NOT NULL DEFAULT 0"},
    {"lines", "TEXT NOT NULL DEFAULT ''"},
    {"packed", "INTEGER NOT NULL DEFAULT 0"},
    {"contents", "TEXT NOT NULL DEFAULT ''"},
};
// SQLite adds a NOT NULL column to an existing table only if it has a default that is not null.
// taken_on may be null, so bills of an older file carry none until bill_pending() or
// bill_handled() fills it in.
const char* const ADDED_BILL_COLUMNS[][2] = {
    {"taken_on", "INTEGER"},
};

// What a printer still owes: rows not tried yet, waiting for their next try, or asked again.
#define QUEUED \
    "(state = 'pending' OR (state = 'failed' AND settled_by = 0 AND instead = '' AND (next_try IS NOT NULL OR retry_asked = 1)))"
// What the operator must see: failed, not printed elsewhere or since, and not a failover copy (the station's
// own printout carries the story).
#define PROBLEM "(state = 'failed' AND instead = '' AND settled_by = 0 AND copy_of = 0)"

// SQLite uses a partial index only where the query's own condition implies the index's, so both
// are built from the same macro. IF NOT EXISTS looks at the name alone: a changed QUEUED or
// PROBLEM needs a new index name and a DROP of the old one, or existing files keep the old
// condition.
const char* const INDEXES = R"(
CREATE INDEX IF NOT EXISTS printouts_of_slot ON printouts (order_id, slot);
CREATE INDEX IF NOT EXISTS printouts_queue ON printouts (printer_key, stamp_utc, id) WHERE )" QUEUED R"(;
CREATE INDEX IF NOT EXISTS printouts_problems ON printouts (id) WHERE )" PROBLEM R"(;
CREATE INDEX IF NOT EXISTS printouts_sending ON printouts (id) WHERE state = 'sending';
DROP INDEX IF EXISTS printouts_by_state;
DROP INDEX IF EXISTS printouts_of_order;
DROP INDEX IF EXISTS printouts_waiting;
)";

// Rows of older versions: their slot from what they were, and the waiting ones a later copy settled.
const char* const UPGRADE_ROWS = R"(
UPDATE printouts SET slot = CASE
    WHEN what = 'receipt' THEN 'receipt'
    WHEN copy_of = 0 THEN 'ticket:' || printer_key
    ELSE COALESCE((SELECT 'ticket:' || p.printer_key FROM printouts p WHERE p.id = printouts.copy_of), 'ticket:' || printer_key)
  END, demand_at = COALESCE(demand_at, created) WHERE slot = '';
UPDATE printouts SET settled_by = (SELECT MIN(later.id) FROM printouts later WHERE later.id > printouts.id AND
    later.state = 'printed' AND later.order_id = printouts.order_id AND later.slot = printouts.slot)
  WHERE state = 'failed' AND settled_by = 0 AND EXISTS (SELECT 1 FROM printouts later WHERE later.id > printouts.id AND
    later.state = 'printed' AND later.order_id = printouts.order_id AND later.slot = printouts.slot);
)";

// A printout's bytes as kept: deflated, for a logo's raster and lines of text take a fifth of their room.
std::string pack(const std::string& bytes) {
    // compressBound() gives the worst case, which is larger than the input, so bytes that do not
    // shrink still fit.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), 9) != Z_OK)
        throw JournalError("print journal: cannot pack a printout");
    // compress2() has put the length it really wrote into size; the rest of the buffer is cut off.
    out.resize(size);
    return out;
}

// The zlib stream does not tell its unpacked size beforehand, so the caller must have kept it. A
// size of 0 gives an empty string without calling zlib, and a stream that unpacks to fewer bytes
// than promised is an error, not a short printout.
std::string unpack(const std::string& packed, std::size_t size) {
    std::string out(size, '\0');
    uLongf got = static_cast<uLongf>(size);
    if (size > 0 && (uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(packed.data()),
                                static_cast<uLong>(packed.size())) != Z_OK ||
                     got != size))
        throw JournalError("print journal: a printout's bytes cannot be read back");
    return out;
}

// Times are stored as whole microseconds since the epoch, so SQL can compare and sort them as
// plain integers; one second past the epoch is 1000000. from_micros() is the exact reverse, and
// the two must stay so.
std::int64_t micros(UtcTime t) { return t.time_since_epoch().count(); }
UtcTime from_micros(std::int64_t v) { return UtcTime(std::chrono::microseconds(v)); }
std::int64_t now_micros() {
    return micros(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// A text that is neither of the two finished states reads as pending, so such a bill counts as
// still to be done.
BillState bill_state_of(const std::string& s) {
    if (s == "handled") return BillState::handled;
    if (s == "given_up") return BillState::given_up;
    return BillState::pending;
}
// These names are what the table stores and what the SQL in this file spells out, so a new state
// needs its name here, in printout_state_of() and in the table's CHECK.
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

// Must run before another call on the same connection replaces the error code. A null connection,
// as sever() leaves it, gets its own message and is not busy.
JournalError sql_error(sqlite3* db, const std::string& what) {
    if (!db) return JournalError("print journal: the connection is gone");
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY. Without the mask such variants would not be marked busy.
    const int code = sqlite3_extended_errcode(db) & 0xff;
    JournalError e("print journal: " + what);
    e.busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    return e;
}

// Prepared statements kept per connection once used: a bill asks the same few dozen questions, and
// preparing one costs more than running it. Each connection's are finalized before it closes.
class StatementCache {
public:
    // A statement is taken out of the cache while in use, so two live Stmts with the same SQL
    // never share one cursor. Null means the SQL could not be prepared, and the reason is still on
    // the connection for sql_error().
    static sqlite3_stmt* take(sqlite3* db, const std::string& sql) {
        {
            std::lock_guard lk(mu());
            auto& idle = all()[db];
            if (auto it = idle.find(sql); it != idle.end()) {
                sqlite3_stmt* s = it->second;
                idle.erase(it);
                return s;
            }
        }
        // Preparing happens outside the lock, so other connections need not wait for it.
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            return nullptr;
        }
        return s;
    }
    static void give_back(sqlite3* db, const std::string& sql, sqlite3_stmt* s) {
        if (!s) return;
        // Without the reset, a SELECT left before its last row would keep its read transaction
        // open while it sits idle in the cache.
        sqlite3_reset(s);
        // A reset leaves the bound values in place; clearing them frees their copies and keeps
        // them from reaching the next user of the statement.
        sqlite3_clear_bindings(s);
        {
            std::lock_guard lk(mu());
            auto& idle = all()[db];
            // The SQL is made from a fixed set of texts; a bound keeps a slip from growing it for ever.
            if (idle.size() < 128) {
                idle.emplace(sql, s);
                return;
            }
        }
        // Reached when the cache is full: the statement is dropped, and the next use of its SQL
        // prepares it again.
        sqlite3_finalize(s);
    }
    static void forget(sqlite3* db) {
        std::unordered_multimap<std::string, sqlite3_stmt*> idle;
        {
            std::lock_guard lk(mu());
            auto it = all().find(db);
            if (it == all().end()) return;
            idle.swap(it->second);
            // The entry must go with the connection, for a later one may be given the same address
            // and would otherwise find statements that belong to a closed database.
            all().erase(it);
        }
        for (auto& [sql, s] : idle) sqlite3_finalize(s);
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    // Keyed by connection, then by SQL text. A multimap, because two Stmts with the same text can
    // be alive at once and both come back here. Every use holds mu().
    static std::unordered_map<sqlite3*, std::unordered_multimap<std::string, sqlite3_stmt*>>& all() {
        static std::unordered_map<sqlite3*, std::unordered_multimap<std::string, sqlite3_stmt*>> m;
        return m;
    }
};

// Null is accepted, so the destructor can call this after sever() has already closed the
// connection.
void close_db(sqlite3* db) {
    if (!db) return;
    // sqlite3_close() refuses with SQLITE_BUSY while a statement is left unfinalized, and the file
    // would stay open.
    StatementCache::forget(db);
    sqlite3_close(db);
}

// One prepared statement; values are always bound, never written into the SQL.
class Stmt {
public:
    Stmt(sqlite3* db, std::string sql) : db_(db), sql_(std::move(sql)) {
        // A null connection ends here too, so after sever() a method that builds a Stmt throws
        // that the connection is gone. When this throws, the destructor does not run, and there is
        // no statement to give back.
        if (!db || !(s_ = StatementCache::take(db, sql_))) fail();
    }
    // The statement returns to the cache under its own SQL text, so a Stmt has to end before its
    // connection is closed.
    ~Stmt() { StatementCache::give_back(db_, sql_, s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the value at once, so a temporary string may be passed.
    Stmt& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // An empty string still hands over a non-null pointer, so it is stored as an empty blob and
    // not as NULL, which the bytes column would refuse.
    Stmt& bind_blob(int i, const std::string& v) {
        check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Stmt& bind(int i, bool v) { return bind(i, std::int64_t{v ? 1 : 0}); }
    // An empty optional is stored as NULL. A condition that must match it has to use IS, as
    // claim() does, for = is not true for NULL.
    Stmt& bind(int i, const std::optional<UtcTime>& v) {
        check(v ? sqlite3_bind_int64(s_, i, micros(*v)) : sqlite3_bind_null(s_, i));
        return *this;
    }
    // True while there is a row.
    bool step() {
        // A lock that outlasts the busy timeout shows up here as an error, which fail() throws
        // with its busy flag set.
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail();
        return false;
    }
    void run() {
        while (step()) {
        }
    }
    // Reading as a blob keeps zero bytes inside the value. The pointer is fetched first and the
    // length after it, the order SQLite asks for. NULL and an empty blob both give a null pointer,
    // hence an empty string.
    std::string text(int c) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(s_, c));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c))) : std::string();
    }
    // NULL reads as 0 here; where the difference counts, use time(), which returns an empty
    // optional.
    std::int64_t integer(int c) const { return sqlite3_column_int64(s_, c); }
    std::optional<UtcTime> time(int c) const {
        if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
        return from_micros(sqlite3_column_int64(s_, c));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail();
    }
    [[noreturn]] void fail() const { throw sql_error(db_, db_ ? sqlite3_errmsg(db_) : ""); }
    sqlite3* db_;
    std::string sql_;
    sqlite3_stmt* s_ = nullptr;
};

const char* const BILL_COLUMNS = "order_id, stamp, stamp_utc, state, tries, first_failure, next_try, last_error, taken_on";

// The numbers are places in BILL_COLUMNS, so the list and this function change together. The
// statement must stand on a row, that is, step() has just returned true.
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
    b.taken_on = s.time(8);
    return b;
}

// read_printout() reads these by position: a new column goes at the end, with the next number
// there.
const char* const PRINTOUT_COLUMNS =
    "id, order_id, stamp, what, station, printer_key, bytes, state, created, sending_at, printed_at, attempts, "
    "last_error, reprint, stamp_utc, first_failure, next_try, instead, copy_of, slot, demand_at, claimant, "
    "uncertain_at, job, mark, plain, settled_by, retry_asked, asked, lines, packed, contents";

// The columns with the bytes left out (an empty blob keeps the columns in place).
std::string columns_without_bytes() {
    std::string c = PRINTOUT_COLUMNS;
    // Replaces the first "bytes" in the list, so no column whose name contains that word may come
    // before it.
    c.replace(c.find("bytes"), 5, "x''");
    return c;
}

// Works with either column list, since the one without bytes keeps all 32 places; p.bytes is then
// empty even where the row has some.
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
    p.slot = s.text(19);
    p.demand_at = s.time(20);
    p.claimant = s.text(21);
    p.uncertain_at = s.time(22);
    p.job = s.text(23);
    p.mark = s.text(24);
    p.plain = s.integer(25) != 0;
    p.settled_by = s.integer(26);
    p.retry_asked = s.integer(27) != 0;
    p.asked = s.integer(28) != 0;
    p.lines = s.text(29);
    // packed: the size the bytes had, plus one; 0 for bytes kept as they were.
    p.contents = s.text(31);
    // A printout of 5000 bytes has 5001 here. The plus one tells an empty printout, stored as 1,
    // from a row kept unpacked, stored as 0. Bytes left out of the query or cleared by prune() are
    // empty and must not reach zlib, which would report them as unreadable.
    if (const std::int64_t packed = s.integer(30); packed > 0 && !p.bytes.empty())
        p.bytes = unpack(p.bytes, static_cast<std::size_t>(packed - 1));
    return p;
}

// Why the file at `path` is no usable journal, or empty when it is one; one line.
std::string damage_of(sqlite3* db) {
    // Uses SQLite directly rather than a Stmt, so that trouble comes back as text and not as an
    // exception. A sound file gives the single row "ok"; otherwise the first row describes the
    // first problem found, and that is enough here.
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
    if (first == "ok") return {};
    // A message of several lines is flattened to keep the promise of one line.
    for (char& c : first)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return first;
}

std::set<std::string> columns_of(sqlite3* db, const char* table, std::string& why) {
    std::set<std::string> have;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, (std::string("PRAGMA table_info(") + table + ")").c_str(), -1, &s, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return have;
    }
    while (sqlite3_step(s) == SQLITE_ROW)
        if (const auto* n = reinterpret_cast<const char*>(sqlite3_column_text(s, 1))) have.insert(n);
    sqlite3_finalize(s);
    return have;
}

// The pragmas, the tables, and the columns an older journal lacks; empty on success, else why not.
std::string prepare(sqlite3* db, const Journal::Options& options) {
    std::string why;
    // Once a step has failed the later ones do nothing, so why holds the first error and not one
    // that followed from it.
    auto run = [&](const std::string& sql) {
        char* err = nullptr;
        if (why.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            why = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
    };
    // WAL and a full sync: a committed change is on the disk when the call returns, and a cut-off
    // write never damages what was committed before it.
    run(options.durable ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        : "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
    // A new journal gets its tables whole, with every column added since, in the order an older one
    // gains them: one statement, not one per column.
    auto table = [](const char* first, const auto& added) {
        // A column that the first part already has is skipped: stamp_utc is in PRINTOUT_TABLE and
        // in the added list, and naming it twice would make the statement fail, while slot is in
        // the list alone and is appended.
        std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + first;
        for (const auto& [name, type] : added)
            if (sql.find(std::string("\n  ") + name + " ") == std::string::npos) sql += std::string(",\n  ") + name + " " + type;
        return sql + "\n);";
    };
    run(META_TABLE);
    run(table(BILL_TABLE, ADDED_BILL_COLUMNS));
    run(table(PRINTOUT_TABLE, ADDED_PRINTOUT_COLUMNS));
    if (!why.empty()) return why;
    // Read after the CREATE statements: a new table already has all its columns, so the loops
    // below find nothing to add, and an existing one shows what it lacks.
    const std::set<std::string> printouts = columns_of(db, "printouts", why);
    const std::set<std::string> bills = columns_of(db, "bills", why);
    if (!why.empty()) return why;
    bool upgraded = false;
    for (const auto& [name, type] : ADDED_PRINTOUT_COLUMNS)
        if (!printouts.count(name)) {
            run(std::string("ALTER TABLE printouts ADD COLUMN ") + name + " " + type);
            upgraded = true;
        }
    for (const auto& [name, type] : ADDED_BILL_COLUMNS)
        if (!bills.count(name)) run(std::string("ALTER TABLE bills ADD COLUMN ") + name + " " + type);
    // Waits until the last column is in place, since the updates read and write several of the
    // added ones. A file that lacked none skips them.
    if (upgraded) run(UPGRADE_ROWS);
    // The indexes name slot, settled_by and retry_asked, so an older table must have gained those
    // columns first.
    run(INDEXES);
    return why;
}

sqlite3* open_file(const std::filesystem::path& path, const Journal::Options& options) {
    // It holds every printout's bytes (customers' names, phones, addresses). SQLite gives its WAL and
    // shared-memory files the mode of the journal itself.
    if (path != ":memory:") {
        keep_private(path, true);
        for (const char* side : {"-wal", "-shm", "-journal"}) keep_private(path.string() + side);
    }
    sqlite3* db = nullptr;
    // FULLMUTEX has SQLite serialize calls on this connection itself, so it may be used from
    // several threads.
    const int rc = sqlite3_open_v2(path.string().c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   options.vfs.empty() ? nullptr : options.vfs.c_str());
    // A failed open usually still returns a handle, which holds the message and has to be closed;
    // it is null when SQLite had no memory for one. The message is copied before the close.
    if (rc != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        close_db(db);
        throw JournalError("cannot open the print journal " + path.string() + ": " + why);
    }
    // How long a statement waits for another connection's lock before it fails as busy.
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_wait.count()));
    return db;
}

}  // namespace

std::filesystem::path default_journal_path() { return beside_settings(".db"); }

// Takes over the connection, which the destructor closes. file_id_ and in_memory_ are worked out
// from the member path_, not from the moved argument, so path_ must be declared before them.
Journal::Journal(sqlite3* db, std::filesystem::path path)
    : db_(db), path_(std::move(path)), file_id_(file_identity(path_)), in_memory_(path_ == ":memory:") {}

Journal::Opening Journal::open(const std::filesystem::path& path, Options options) {
    Opening o;
    std::error_code ec;
    // Has to be asked before open_file(), which creates a file that is not there.
    o.created = path == ":memory:" || !std::filesystem::exists(path, ec);
    sqlite3* db = open_file(path, options);
    std::string damage = o.created ? std::string() : damage_of(db);
    if (damage.empty()) damage = prepare(db, options);
    if (!damage.empty()) {
        // The connection must let go of the file before the rename; Windows refuses to rename one
        // that is open.
        close_db(db);
        std::time_t t = std::time(nullptr);
        char when[32];
        std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", std::localtime(&t));
        const std::filesystem::path aside = path.string() + ".damaged-" + when;
        std::filesystem::rename(path, aside, ec);
        // A successful rename clears ec, so an error left from exists() above does not count here.
        if (ec) throw JournalError("the print journal " + path.string() + " is damaged (" + damage +
                                   ") and cannot be moved aside: " + ec.message());
        // The WAL and shared-memory files belong to the damaged journal: they go along with it, so
        // that the new file of the same name does not start beside them. Often they are already
        // gone, which is no error.
        for (const char* part : {"-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::rename(path.string() + part, aside.string() + part, ignored);
        }
        o.damaged_as = aside.string();
        o.damage = damage;
        // One fresh start is tried; if that fails too, the error goes to the caller.
        db = open_file(path, options);
        if (const std::string why = prepare(db, options); !why.empty()) {
            close_db(db);
            throw JournalError("cannot start a new print journal " + path.string() + ": " + why);
        }
    }
    o.journal.reset(new Journal(db, path));
    // Tells write_lightly() whether there is a full sync to go back to.
    o.journal->durable_ = options.durable;
    return o;
}

// Unlike open(), this runs no damage check and does not move the file: whatever is wrong is
// thrown, and the file stays where it is.
std::unique_ptr<Journal> Journal::attach(const std::filesystem::path& path, Options options) {
    sqlite3* db = open_file(path, options);
    if (const std::string why = prepare(db, options); !why.empty()) {
        close_db(db);
        throw JournalError("cannot use the print journal " + path.string() + ": " + why);
    }
    std::unique_ptr<Journal> j(new Journal(db, path));
    j->durable_ = options.durable;
    return j;
}

Journal::~Journal() { close_db(db_); }

void Journal::sever() {
    std::lock_guard lk(mu_);
    // Closing rolls back whatever was not committed, as a process that dies leaves it.
    close_db(db_);
    // Later calls that need the connection now throw, and the destructor finds null and closes
    // nothing twice.
    db_ = nullptr;
}

void Journal::exec(const char* sql) const {
    // One statement, kept prepared: every transaction begins and commits.
    Stmt(db_, sql).run();
}

// IMMEDIATE takes the write lock at the start, so the wait for another writer happens here. A
// plain BEGIN would take it at the first write, where a transaction that has already read can fail
// as busy without waiting.
void Journal::begin() { exec("BEGIN IMMEDIATE"); }

void Journal::commit() {
    // The hook runs while the transaction is still open: if it throws, everything is rolled back.
    if (before_commit) before_commit();
    exec("COMMIT");
    // Counted after COMMIT has succeeded, and not for the outermost transactions of
    // write_lightly().
    if (!quiet_) ++commits_;
}

// Runs body as one unit: all of its changes are committed, or none. mu_ is held throughout and is
// locked again by nested calls on the same thread, so it must be a mutex that allows this.
void Journal::transaction(const std::function<void()>& body) {
    std::lock_guard lk(mu_);
    // A nested call simply joins in. Its changes are committed with the outermost transaction, and
    // an exception that leaves that one undoes them as well.
    if (depth_ > 0) {
        body();
        return;
    }
    if (before_transaction) {
        // Moved out and cleared before it is called, so a transaction started by the hook itself
        // does not run it again.
        const auto once = std::move(before_transaction);
        before_transaction = nullptr;
        once();
    }
    begin();
    ++depth_;
    try {
        body();
        --depth_;
        commit();
    } catch (...) {
        // The exception may come from body, with the depth at 1, or from commit(), with it already
        // at 0; both must end at 0, or the next transaction would take itself for a nested one.
        depth_ = 0;
        // The result is ignored, since SQLite may have rolled back by itself and the first error
        // is the one to report. db_ is null if the connection was severed meanwhile.
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t Journal::commits() const {
    std::lock_guard lk(mu_);
    return commits_;
}

// Compares the identity noted at open with that of the file now at the path, which catches a
// journal deleted or replaced while this connection still holds the old one. An identity of 0
// counts as not there.
bool Journal::still_there() const { return in_memory_ || (file_id_ != 0 && file_identity(path_) == file_id_); }

std::optional<JournalBill> Journal::bill(const std::string& order_id) const {
    std::lock_guard lk(mu_);
    Stmt s(db_, std::string("SELECT ") + BILL_COLUMNS + " FROM bills WHERE order_id = ?");
    s.bind(1, order_id);
    if (!s.step()) return std::nullopt;
    return read_bill(s);
}

// Takes a bill on, whatever state it was in: one already handled or given up becomes pending
// again, even with the same stamp.
void Journal::bill_pending(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc,
                           UtcTime now) {
    // The same stamp keeps its tries and when it was first taken on; a new one starts over.
    transaction([&] {
        // In an upsert the right-hand sides all see the row as it was, so the comparisons with
        // stamp hold although stamp itself is set in the same statement. A bill with 3 tries keeps
        // them when its stamp comes again and drops to 0 with a different one.
        Stmt(db_,
             "INSERT INTO bills (order_id, stamp, stamp_utc, state, updated, taken_on) VALUES (?1, ?2, ?3, 'pending', ?4, ?4) "
             "ON CONFLICT (order_id) DO UPDATE SET state = 'pending', updated = ?4, "
             "tries = CASE WHEN stamp = ?2 THEN tries ELSE 0 END, "
             "first_failure = CASE WHEN stamp = ?2 THEN first_failure ELSE NULL END, "
             "next_try = CASE WHEN stamp = ?2 THEN next_try ELSE NULL END, "
             "last_error = CASE WHEN stamp = ?2 THEN last_error ELSE '' END, "
             "taken_on = CASE WHEN stamp = ?2 AND taken_on IS NOT NULL THEN taken_on ELSE ?4 END, "
             "stamp = ?2, stamp_utc = ?3")
            .bind(1, order_id)
            .bind(2, stamp)
            .bind(3, stamp_utc)
            .bind(4, micros(now))
            .run();
    });
}

void Journal::bill_handled(const std::string& order_id, const std::string& stamp, std::optional<UtcTime> stamp_utc,
                           UtcTime now) {
    transaction([&] {
        // tries, first_failure and last_error are left as they were, as a record of what it took.
        // taken_on follows the same rule as in bill_pending().
        Stmt(db_,
             "INSERT INTO bills (order_id, stamp, stamp_utc, state, updated, taken_on) VALUES (?1, ?2, ?3, 'handled', ?4, ?4) "
             "ON CONFLICT (order_id) DO UPDATE SET state = 'handled', updated = ?4, next_try = NULL, "
             "taken_on = CASE WHEN stamp = ?2 AND taken_on IS NOT NULL THEN taken_on ELSE ?4 END, "
             "stamp = ?2, stamp_utc = ?3")
            .bind(1, order_id)
            .bind(2, stamp)
            .bind(3, stamp_utc)
            .bind(4, micros(now))
            .run();
    });
}

void Journal::bill_retry(const std::string& order_id, const std::string& error, UtcTime now, UtcTime next_try) {
    transaction([&] {
        // COALESCE keeps the time of the first failure: after failures at 10:00 and 10:05 it still
        // says 10:00. An unknown order_id changes nothing and raises no error.
        Stmt(db_,
             "UPDATE bills SET state = 'pending', tries = tries + 1, first_failure = COALESCE(first_failure, ?2), "
             "next_try = ?3, last_error = ?4, updated = ?5 WHERE order_id = ?1")
            .bind(1, order_id)
            .bind(2, micros(now))
            .bind(3, micros(next_try))
            .bind(4, error)
            .bind(5, now_micros())
            .run();
    });
}

void Journal::bill_given_up(const std::string& order_id, const std::string& error) {
    transaction([&] {
        // Clears next_try but keeps tries and first_failure. From here done() counts this stamp as
        // finished, and prune() may delete the row once it is old enough.
        Stmt(db_, "UPDATE bills SET state = 'given_up', next_try = NULL, last_error = ?2, updated = ?3 WHERE order_id = ?1")
            .bind(1, order_id)
            .bind(2, error)
            .bind(3, now_micros())
            .run();
    });
}

std::vector<JournalBill> Journal::pending_bills() const {
    std::lock_guard lk(mu_);
    // "stamp_utc IS NULL" is 0 or 1 and sorts first, so bills with a time come oldest first and
    // those without one come last; order_id settles ties.
    Stmt s(db_, std::string("SELECT ") + BILL_COLUMNS +
                    " FROM bills WHERE state = 'pending' ORDER BY stamp_utc IS NULL, stamp_utc, order_id");
    std::vector<JournalBill> out;
    while (s.step()) out.push_back(read_bill(s));
    return out;
}

bool Journal::done(const std::string& order_id, const std::string& stamp) const {
    std::lock_guard lk(mu_);
    // The stamp must match exactly: a bill handled under one stamp is not done under another.
    Stmt s(db_, "SELECT 1 FROM bills WHERE order_id = ? AND stamp = ? AND state IN ('handled', 'given_up')");
    s.bind(1, order_id).bind(2, stamp);
    return s.step();
}

std::optional<UtcTime> Journal::mark() const {
    std::lock_guard lk(mu_);
    // meta keeps its values as text, so the number is cast back before it is read.
    Stmt s(db_, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'mark'");
    if (!s.step()) return std::nullopt;
    return from_micros(s.integer(0));
}

void Journal::set_mark(UtcTime at) {
    transaction([&] {
        // The mark moves forward only; an earlier time leaves it alone. The cast matters, for as
        // text "999" would sort after "1000".
        Stmt(db_,
             "INSERT INTO meta (key, value) VALUES ('mark', ?1) ON CONFLICT (key) DO UPDATE SET "
             "value = CASE WHEN CAST(value AS INTEGER) < ?1 THEN ?1 ELSE value END")
            .bind(1, micros(at))
            .run();
    });
}

bool Journal::listened() const {
    std::lock_guard lk(mu_);
    // A stored mark counts as having listened, even if set_listened() was not called.
    Stmt s(db_, "SELECT 1 FROM meta WHERE key IN ('listened', 'mark')");
    return s.step();
}

void Journal::set_listened() {
    // IGNORE makes repeated calls harmless: the first row stays.
    transaction([&] { Stmt(db_, "INSERT OR IGNORE INTO meta (key, value) VALUES ('listened', '1')").run(); });
}

std::optional<UtcTime> Journal::alive() const {
    std::lock_guard lk(mu_);
    Stmt s(db_, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'alive'");
    if (!s.step()) return std::nullopt;
    return from_micros(s.integer(0));
}

// For small notes that may be lost in a power cut: with synchronous=NORMAL a commit in WAL mode
// does not wait for the disk, yet the file stays consistent. mu_ is held until the setting is
// back, so no other thread commits through this connection under the weaker one.
void Journal::write_lightly(const std::function<void()>& body) {
    std::lock_guard lk(mu_);
    if (!db_) throw sql_error(db_, "");
    // SQLite does not change this setting inside a transaction. A nested call leaves it alone and
    // is committed, and counted, with the outer transaction.
    const bool outside = depth_ == 0;
    if (outside) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    quiet_ = outside;
    // The destructor puts things back even when body throws. It is declared after the lock and so
    // runs before the lock is released.
    struct Loud {
        Journal& j;
        bool outside;
        ~Loud() {
            j.quiet_ = false;
            if (outside && j.durable_ && j.db_) sqlite3_exec(j.db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        }
    } loud{*this, outside};
    transaction(body);
}

void Journal::set_alive(UtcTime at) {
    write_lightly([&] {
        // Written as given, even if earlier than the stored time, unlike set_mark().
        Stmt(db_, "INSERT INTO meta (key, value) VALUES ('alive', ?1) ON CONFLICT (key) DO UPDATE SET value = ?1")
            .bind(1, micros(at))
            .run();
    });
}

std::string Journal::agents_seen() const {
    std::lock_guard lk(mu_);
    Stmt s(db_, "SELECT value FROM meta WHERE key = 'agents'");
    return s.step() ? s.text(0) : std::string();
}

void Journal::set_agents_seen(const std::string& json) {
    write_lightly([&] {
        Stmt(db_, "INSERT INTO meta (key, value) VALUES ('agents', ?1) ON CONFLICT (key) DO UPDATE SET value = ?1")
            .bind(1, json)
            .run();
    });
}

std::int64_t Journal::insert_printout(const JournalPrintout& p) {
    std::int64_t id = 0;
    transaction([&] {
        // The numbers below follow this column list. instead, job, settled_by and retry_asked are
        // not written even if p has them set: a new row starts with their defaults.
        Stmt s(db_,
               "INSERT INTO printouts (order_id, stamp, what, station, printer_key, bytes, state, created, sending_at, "
               "attempts, reprint, stamp_utc, first_failure, next_try, copy_of, slot, demand_at, claimant, uncertain_at, "
               "mark, plain, asked, lines, last_error, packed, printed_at, contents) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, p.order_id).bind(2, p.stamp).bind(3, p.what).bind(4, p.station).bind(5, p.printer_key);
        s.bind_blob(6, pack(p.bytes)).bind(7, std::string(printout_state_name(p.state)));
        s.bind(8, p.created ? micros(*p.created) : now_micros()).bind(9, p.sending_at);
        s.bind(10, std::int64_t{p.attempts}).bind(11, p.reprint).bind(12, p.stamp_utc).bind(13, p.first_failure);
        s.bind(14, p.next_try).bind(15, p.copy_of).bind(16, p.slot).bind(17, p.demand_at).bind(18, p.claimant);
        s.bind(19, p.uncertain_at).bind(20, p.mark).bind(21, p.plain).bind(22, p.asked).bind(23, p.lines);
        // The unpacked size plus one, which read_printout() needs to unpack the bytes.
        s.bind(24, p.last_error).bind(25, static_cast<std::int64_t>(p.bytes.size()) + 1).bind(26, p.printed_at).bind(27, p.contents).run();
        // Read while the lock is still held, before another insert on this connection can change
        // it.
        id = sqlite3_last_insert_rowid(db_);
    });
    return id;
}

std::optional<JournalPrintout> Journal::printout(std::int64_t id) const {
    std::lock_guard lk(mu_);
    Stmt s(db_, std::string("SELECT ") + PRINTOUT_COLUMNS + " FROM printouts WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_printout(s);
}

std::vector<JournalPrintout> Journal::slot_rows(const std::string& order_id, const std::string& slot) const {
    std::lock_guard lk(mu_);
    // Without the bytes, which keeps the list light; printout() reads a row whole.
    Stmt s(db_, "SELECT " + columns_without_bytes() + " FROM printouts WHERE order_id = ? AND slot = ? ORDER BY id");
    s.bind(1, order_id).bind(2, slot);
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::vector<JournalPrintout> Journal::queue_for(const std::string& printer_key) const {
    std::lock_guard lk(mu_);
    // Oldest bill first, rows without a bill time last, and in order of insertion within one time.
    Stmt s(db_, "SELECT " + columns_without_bytes() + " FROM printouts WHERE printer_key = ? AND " QUEUED
                " ORDER BY stamp_utc IS NULL, stamp_utc, id");
    s.bind(1, printer_key);
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::vector<std::string> Journal::queued_printers() const {
    std::lock_guard lk(mu_);
    // The same condition as queue_for(), so a printer named here has at least one row there at
    // that moment.
    Stmt s(db_, "SELECT DISTINCT printer_key FROM printouts WHERE " QUEUED);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
}

// Takes a printout for sending if the row is still as r shows it. When two connections go for the
// same pending row, the first turns it to sending; the second then finds no row in the state it
// read, changes nothing and gets false.
bool Journal::claim(const JournalPrintout& r, const std::string& claimant, UtcTime now, const std::string& mark,
                    bool reprint) {
    bool won = false;
    transaction([&] {
        // next_try is compared with IS because it is often NULL, and NULL = NULL is not true. Each
        // successful claim counts one attempt and uses up a retry the operator asked for.
        Stmt s(db_,
               "UPDATE printouts SET state = 'sending', claimant = ?2, sending_at = ?3, attempts = attempts + 1, "
               "mark = ?4, reprint = ?5, retry_asked = 0 WHERE id = ?1 AND state = ?6 AND retry_asked = ?7 AND "
               "settled_by = 0 AND next_try IS ?8");
        s.bind(1, r.id).bind(2, claimant).bind(3, micros(now)).bind(4, mark).bind(5, reprint);
        s.bind(6, std::string(printout_state_name(r.state))).bind(7, r.retry_asked).bind(8, r.next_try).run();
        // id is the primary key, so the count is 1 or 0. It must be read before another statement
        // on the connection changes it.
        won = sqlite3_changes(db_) == 1;
    });
    return won;
}

void Journal::set_job(std::int64_t id, const std::string& job) {
    // Worth no wait for the disk: a process that dies keeps it (the operating system writes it), and a
    // power cut that loses it leaves the printout under REPRINT?, as without it.
    write_lightly([&] { Stmt(db_, "UPDATE printouts SET job = ?2 WHERE id = ?1").bind(1, id).bind(2, job).run(); });
}

void Journal::printed(std::int64_t id, UtcTime now) {
    // The reason it waited stays, for the record of a late printout.
    transaction([&] {
        // Asks for no particular state, so a row already marked failed can still become printed.
        Stmt(db_, "UPDATE printouts SET state = 'printed', printed_at = ?2, next_try = NULL, claimant = '', job = '', "
                  "retry_asked = 0 WHERE id = ?1")
            .bind(1, id)
            .bind(2, micros(now))
            .run();
    });
}

void Journal::may_have_printed_elsewhere(std::int64_t id, UtcTime at) {
    transaction([&] {
        // The first such time stays; later calls do not move it. The state is left alone.
        Stmt(db_, "UPDATE printouts SET uncertain_at = COALESCE(uncertain_at, ?2) WHERE id = ?1").bind(1, id).bind(2, micros(at)).run();
    });
}

void Journal::failed(std::int64_t id, const std::string& error, std::optional<UtcTime> next_try, UtcTime now,
                     std::optional<UtcTime> uncertain_at) {
    transaction([&] {
        // Without a next_try the automatic tries are over: the row leaves the queue, unless a
        // retry is still asked for, and can stay a problem. Here a given uncertain_at replaces the
        // stored one, and an empty one leaves it, the other way round from
        // may_have_printed_elsewhere(). The attempt was already counted by claim().
        Stmt(db_,
             "UPDATE printouts SET state = 'failed', last_error = ?2, next_try = ?3, claimant = '', job = '', "
             "first_failure = COALESCE(first_failure, ?4), uncertain_at = COALESCE(?5, uncertain_at) WHERE id = ?1")
            .bind(1, id)
            .bind(2, error)
            .bind(3, next_try)
            .bind(4, micros(now))
            .bind(5, uncertain_at)
            .run();
    });
}

void Journal::unclaim(std::int64_t id, PrintoutState back_to) {
    transaction([&] {
        // Takes back the attempt claim() added: 2 became 3 and is 2 again, with 0 as the floor.
        // The condition on sending keeps a row that was finished meanwhile from being put back in
        // the queue.
        Stmt(db_, "UPDATE printouts SET state = ?2, claimant = '', job = '', attempts = MAX(attempts - 1, 0) "
                  "WHERE id = ?1 AND state = 'sending'")
            .bind(1, id)
            .bind(2, std::string(printout_state_name(back_to)))
            .run();
    });
}

void Journal::failed_over(std::int64_t id, const std::string& instead) {
    transaction([&] {
        // A non-empty instead takes the row out of both QUEUED and PROBLEM, although its state is
        // failed.
        Stmt(db_, "UPDATE printouts SET state = 'failed', next_try = NULL, instead = ?2, claimant = '', retry_asked = 0 "
                  "WHERE id = ?1")
            .bind(1, id)
            .bind(2, instead)
            .run();
    });
}

void Journal::settle(std::int64_t id, std::int64_t by) {
    transaction([&] {
        // A pending row has to become failed, because QUEUED takes pending rows without looking at
        // settled_by. A printed one keeps its state. by must not be 0, which stands for not
        // settled.
        Stmt(db_, "UPDATE printouts SET state = CASE WHEN state = 'printed' THEN state ELSE 'failed' END, next_try = NULL, "
                  "settled_by = ?2, claimant = '', retry_asked = 0 WHERE id = ?1")
            .bind(1, id)
            .bind(2, by)
            .run();
    });
}

void Journal::retry_now(const std::vector<std::int64_t>& ids, UtcTime now) {
    transaction([&] {
        // Ids that are no longer a problem, such as one printed meanwhile, are passed over by the
        // WHERE. A row whose tries had ended gets now as both next_try and first_failure; one
        // still waiting for 10:30 keeps both times and is only marked as asked for.
        for (std::int64_t id : ids) {
            // Tries that had ended start afresh, with a new time limit.
            Stmt(db_,
                 "UPDATE printouts SET retry_asked = 1, next_try = COALESCE(next_try, ?2), first_failure = CASE WHEN "
                 "next_try IS NULL THEN ?2 ELSE first_failure END WHERE id = ?1 AND " PROBLEM)
                .bind(1, id)
                .bind(2, micros(now))
                .run();
        }
    });
}

void Journal::retry_done(std::int64_t id) {
    // Withdraws the request alone: a failed row stays queued if it has a next_try, and otherwise
    // leaves the queue.
    transaction([&] { Stmt(db_, "UPDATE printouts SET retry_asked = 0 WHERE id = ?").bind(1, id).run(); });
}

std::vector<JournalPrintout> Journal::sending() const {
    std::lock_guard lk(mu_);
    // With the bytes, unlike the lists for queues and overviews.
    Stmt s(db_, std::string("SELECT ") + PRINTOUT_COLUMNS + " FROM printouts WHERE state = 'sending' ORDER BY id");
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::vector<JournalPrintout> Journal::printouts(PrintoutState state) const {
    std::lock_guard lk(mu_);
    Stmt s(db_, std::string("SELECT ") + PRINTOUT_COLUMNS + " FROM printouts WHERE state = ? ORDER BY id");
    s.bind(1, std::string(printout_state_name(state)));
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::vector<JournalPrintout> Journal::recent_printouts(int limit, bool only_problems) const {
    std::lock_guard lk(mu_);
    // Newest first. SQLite takes a negative limit as no limit.
    Stmt s(db_, "SELECT " + columns_without_bytes() + " FROM printouts" + (only_problems ? " WHERE " PROBLEM : "") +
                    " ORDER BY id DESC LIMIT ?");
    s.bind(1, std::int64_t{limit});
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::vector<JournalPrintout> Journal::not_on_paper(UtcTime before) const {
    std::lock_guard lk(mu_);
    // Rows being sent count as well, since they are not printed yet. The age runs from demand_at,
    // or from created where there is none, and a row exactly at the given time is left out.
    Stmt s(db_, "SELECT " + columns_without_bytes() +
                    " FROM printouts WHERE state <> 'printed' AND settled_by = 0 AND instead = '' AND copy_of = 0 AND "
                    "asked = 0 AND COALESCE(demand_at, created) < ? ORDER BY COALESCE(demand_at, created), id");
    s.bind(1, micros(before));
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

int Journal::problem_count() const {
    std::lock_guard lk(mu_);
    Stmt s(db_, "SELECT COUNT(*) FROM printouts WHERE " PROBLEM);
    // COUNT(*) gives one row even when nothing matches, so the result needs no test.
    s.step();
    return static_cast<int>(s.integer(0));
}

std::vector<std::pair<std::string, std::string>> Journal::waiting_printers() const {
    std::lock_guard lk(mu_);
    // SQLite takes the plain columns of a group from the row that has MAX(id), so last_error is
    // that of the printer's newest waiting printout. Without MAX(id) it could come from any row of
    // the group. The pairs hold the printer key and that error.
    Stmt s(db_, "SELECT printer_key, station, last_error, MAX(id) FROM printouts WHERE state = 'failed' AND "
                "next_try IS NOT NULL AND settled_by = 0 AND instead = '' AND copy_of = 0 GROUP BY printer_key");
    std::vector<std::pair<std::string, std::string>> out;
    while (s.step()) out.emplace_back(s.text(0), s.text(2));
    return out;
}

std::vector<JournalPrintout> Journal::rows_of(const std::string& order_id) const {
    std::lock_guard lk(mu_);
    // Without the bytes; printouts_of() reads the same rows with them.
    Stmt s(db_, "SELECT " + columns_without_bytes() + " FROM printouts WHERE order_id = ? ORDER BY id");
    s.bind(1, order_id);
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

std::vector<JournalPrintout> Journal::printouts_of(const std::string& order_id) const {
    std::lock_guard lk(mu_);
    Stmt s(db_, std::string("SELECT ") + PRINTOUT_COLUMNS + " FROM printouts WHERE order_id = ? ORDER BY id");
    s.bind(1, order_id);
    std::vector<JournalPrintout> out;
    while (s.step()) out.push_back(read_printout(s));
    return out;
}

void Journal::prune(UtcTime now, std::chrono::hours bytes_age, std::chrono::hours age) {
    transaction([&] {
        // This computer's clock may run ahead (a month, for a day): the ages count from no later than the
        // newest bill's own stamp, which the backend's clock wrote (a reprint's row carries its bill's).
        std::int64_t present = micros(now);
        {
            // Over two empty tables max() still gives one row, holding NULL, and the computer's
            // own time then stands. The inner block gives the statement back before the changes
            // begin.
            Stmt s(db_, "SELECT max(t) FROM (SELECT stamp_utc AS t FROM bills UNION ALL SELECT stamp_utc FROM printouts)");
            if (s.step())
                if (const std::optional<UtcTime> newest = s.time(0)) present = std::min(present, micros(*newest));
        }
        // Example: the clock says day 40 and the newest bill is from day 10. Ages count from day
        // 10, so a row made on day 9 is one day old, not 31.
        const UtcTime from = from_micros(present);
        const std::int64_t bytes_before = micros(from - bytes_age), before = micros(from - age);
        // The row itself stays, for the record. The length test spares rows emptied by an earlier
        // run, and read_printout() leaves empty bytes alone although packed still holds the old
        // size.
        Stmt(db_, "UPDATE printouts SET bytes = x'', lines = '' WHERE created < ? AND length(bytes) > 0 AND "
                  "state <> 'sending' AND NOT " QUEUED)
            .bind(1, bytes_before)
            .run();
        // Rows being sent or still queued are kept whatever their age. Failed ones whose tries
        // have ended go with the rest, even if they still count as a problem.
        Stmt(db_, "DELETE FROM printouts WHERE created < ? AND state <> 'sending' AND NOT " QUEUED).bind(1, before).run();
        // Bills age from their last change, and a pending one is kept however old it is.
        Stmt(db_, "DELETE FROM bills WHERE updated < ? AND state <> 'pending'").bind(1, before).run();
    });
    // Rows that lost their bytes leave room inside their pages that only a rewrite gives back: once a day
    // the file is rewritten (a second or so on a busy restaurant's journal; a reader in the way puts it
    // off to the next day).
    std::lock_guard lk(mu_);
    // VACUUM cannot run inside a transaction, so this part comes after the one above has been
    // committed; the lock was free in between, and sever() may have closed the connection.
    if (!db_) return;
    // The result is ignored: a rewrite that cannot be done leaves the rows as they were.
    sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
    // In WAL mode the rewrite goes through the WAL, so this copies it into the journal file and
    // cuts the WAL back to nothing; without it the room is not given back yet.
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

}  // namespace mb
