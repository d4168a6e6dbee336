/*
 * Takes printouts from a bill to paper: rows go into the journal, are claimed in a transaction,
 * sent, and the outcome is written back to the row. submit records a bill and may claim at once;
 * step claims what waits for one printer; both end in send_claimed, which passes the result to
 * on_held, on_printed or on_failed. A failure sets the next try or makes a failover copy. What is
 * known of a printer (down, busy, a claimed row handed over, its next probe) lives in its lane
 * under mu_, which is released while bytes go out. In listener mode lanes have threads and a
 * keeper wakes them, in desk mode the caller's thread sends, and in stepped mode the caller drives
 * step.
 */
#include "watcher/printout_owner.hpp"

#include "watcher/printout_life.hpp"

#include <algorithm>
#include <random>

#include "core/activity_log.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"
#include "printers/connection.hpp"
#include "printers/print_job.hpp"
#include "render/receipt.hpp"

namespace mb {

namespace {

using namespace std::chrono_literals;

std::string hhmm(UtcTime t) { return format_local_time(t, "%H:%M"); }

// The process id alone could come back in a later process, so 64 random bits follow it: "1234:"
// and 16 hex digits. Rows claimed by an earlier run are then not taken for this one's.
std::string made_up_claimant() {
    std::random_device rd;
    const unsigned long long nonce = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", nonce);
    return std::to_string(current_pid()) + ":" + buf;
}

// A negative span counts as zero, so a wall clock set back between two times gives "0 s" and never
// a negative lateness. Fractions are cut off: 59.9 s becomes 59.
std::chrono::seconds whole_seconds(UtcTime::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::max(d, UtcTime::duration::zero()));
}

// The summary and the item lines a ticket's result line carries.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Empty text gives an empty list, and a newline at the end adds no empty last line: "a\n"
    // gives one line, while "a\n\nb" gives three, the middle one empty.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A bill's printout on its first try (not a reprint, a copy or a try again): its lines are the dispatcher's.
bool first_of_bill(const JournalPrintout& p, int attempts_before) {
    // After a claim row.attempts already counts the running try, so callers pass the tries before
    // it. The first_failure test is needed besides: a printout that met its printer down has
    // failed with no try spent.
    return !p.asked && !p.copy_of && attempts_before == 0 && !p.first_failure;
}

}  // namespace

// Only builds the error; the caller throws it. The gone flag lets a catcher tell a removed journal
// from one that is merely busy.
JournalError journal_gone(const Journal& j) {
    JournalError e("the print journal " + j.path().string() + " was removed while the agent ran");
    e.gone = true;
    return e;
}

// The dishes stay joined by '+', as same_paper splits them there: "Pizza+Pasta" gives
// "ticket:Pizza+Pasta", which is the same paper as "ticket:Pizza". reprint takes the prefix off
// again, so both must change together.
std::string slot_of(const std::string& what, const std::string& dishes) {
    return what == "receipt" ? std::string("receipt") : "ticket:" + dishes;
}

std::string printout_title(const JournalPrintout& p) {
    if (p.what == "receipt") return "Receipt for Order #" + p.order_id;
    return "Kitchen ticket for Order #" + p.order_id;
}

// Rounds down to the largest units: 59 gives "59 s", 3599 gives "59 min", 5400 gives "1 h 30 min".
// Minutes after the hour are left out when there are none, so 3659 gives "1 h".
std::string span_text(std::chrono::seconds d) {
    const long long s = std::max<long long>(d.count(), 0);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h" + (s % 3600 >= 60 ? " " + std::to_string(s % 3600 / 60) + " min" : "");
}

std::string printout_what(const JournalPrintout& p) {
    if (p.what == "receipt") return "Receipt";
    return "Kitchen ticket · " + p.station + (p.copy_of ? " (copy)" : "");
}

// The wording follows life_of, not the raw state, because a failed row can be waiting, settled,
// failed over or out of tries.
std::string printout_state_text(const JournalPrintout& p) {
    switch (life_of(p)) {
    case Life::pending: return "queued";
    case Life::sending: return "printing";
    case Life::printed: {
        const Marks marks = Marks::read(p.mark);
        std::string out = marks.reprint ? "reprint" : marks.question ? "printed again (REPRINT?)" : "printed";
        if (p.reprint && p.mark.empty()) out = "reprint";  // rows of older versions
        const auto since = p.demand_at ? p.demand_at : p.created;
        // Lateness is told only for a printout that failed before and went out without a reprint
        // mark. Asked for at 12:00:00 and printed at 12:05:30, it reads "printed, 5 min late".
        if (p.first_failure && p.printed_at && since && out == "printed")
            out += ", " + span_text(whole_seconds(*p.printed_at - *since)) + " late";
        return out;
    }
    case Life::settled: return "not needed: printed since";
    case Life::failed_over: return "printed on " + p.instead + " instead";
    case Life::copy_may_have_printed: return "failover copy: may have printed";
    case Life::copy_not_printed: return "failover copy: not printed";
    case Life::waiting: {
        // next_try can be read unchecked: life_of answers waiting only for rows that have one.
        const std::string next = "next at " + format_local_time(*p.next_try, "%H:%M:%S");
        // Why it waits, and since when: "… — since 12:04: the printer reports paper out — load a new paper roll".
        const std::string why = p.last_error.empty() ? std::string()
                                : " — since " + (p.first_failure ? hhmm(*p.first_failure) : std::string("?")) + ": " +
                                      outside_text(p.last_error, 160);
        // No tries with a failure on record means the printer was known to be down when this
        // printout's turn came, so nothing was sent for it yet.
        if (p.attempts == 0) return "waiting for its printer to answer, " + next + why;
        return "waiting to be tried again, " + std::to_string(p.attempts) + (p.attempts == 1 ? " try" : " tries") + ", " +
               next + why;
    }
    case Life::tries_over: return "failed: " + p.last_error;
    }
    return "";
}

PrintoutOwner::PrintoutOwner(Journal& journal, Hooks hooks, Options options)
    : journal_(journal), hooks_(std::move(hooks)), options_(std::move(options)) {
    claimant_ = options_.claimant.empty() ? made_up_claimant() : options_.claimant;
    // The list must not be empty: clock_of takes its last wait, step its first, and on_failed
    // indexes into it.
    if (options_.waits.empty()) options_.waits = PRINTOUT_RETRY_WAITS;
}

// The lane and keeper threads use this object, so they have to be joined before its members go
// away.
PrintoutOwner::~PrintoutOwner() { stop(); }

// Steady time measures waits and how long tries have gone on, so a changed wall clock does not
// disturb them in a run. Wall time is for what the journal keeps and people read.
Steady PrintoutOwner::now_steady() const { return options_.clock ? options_.clock->steady() : real_clock_.steady(); }
UtcTime PrintoutOwner::now_wall() const { return options_.clock ? options_.clock->wall() : real_clock_.wall(); }
AgentSettings PrintoutOwner::settings() const { return hooks_.settings ? hooks_.settings() : AgentSettings{}; }

// Makes an empty lane on first use, so mu_ must be held. Const methods look lanes up with find
// instead. Lanes are not erased here, and step relies on that: it keeps its reference across an
// unlock.
PrintoutOwner::Lane& PrintoutOwner::lane(const std::string& key) { return lanes_[key]; }

// Owners that were given no runner share this one, made on first use.
LaneRunner& PrintoutOwner::runner() {
    static LaneRunner threads;
    return options_.runner ? *options_.runner : threads;
}

// Empty line lists are dropped here, so callers need not check. An empty order id is used for
// messages that belong to no order.
void PrintoutOwner::emit(const std::string& order, const std::vector<std::string>& lines, const std::string& level) {
    if (hooks_.emit && !lines.empty()) hooks_.emit(order, lines, level);
}

// Call with mu_ held. The entry is made once for a row and then kept, so later changes to the
// row's wall times do not move it; on_printed drops it.
PrintoutOwner::RowClock& PrintoutOwner::clock_of(const JournalPrintout& row) {
    auto it = clocks_.find(row.id);
    if (it != clocks_.end()) return it->second;
    // Read from the journal's wall times once, bounded: a wall clock that moved between two runs can
    // neither put a try off for long nor end tries that barely started.
    const Steady now = now_steady();
    const UtcTime wall = now_wall();
    const auto longest = options_.waits.back();
    // A row without recorded times is due now and counts its first failure from now.
    RowClock c{now, now};
    // A next try already past is due at once. With a longest wait of 5 minutes, one recorded 40
    // minutes ahead is due in 5.
    if (row.next_try) c.due = now + std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*row.next_try - wall),
                                               std::chrono::milliseconds(0), longest);
    const auto limit = settings().retry_limit;
    // Time already spent on tries is carried over as steady time. A first failure 20 minutes ago
    // starts the count at 20 minutes; one that lies in the future counts as zero.
    if (row.first_failure)
        c.first_failure = now - std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(wall - *row.first_failure),
                                           std::chrono::milliseconds(0), limit);
    return clocks_.emplace(row.id, c).first->second;
}

// Writes nothing: it turns the claim's verdict into banner text, and the caller settles or takes
// the row. Callers run it inside the transaction that acts on it.
PrintoutOwner::Decision PrintoutOwner::decide(const JournalPrintout& p, const std::vector<JournalPrintout>& slot) const {
    const ClaimDecision c = decide_claim(p, slot, claimant_);
    Decision d;
    if (c.kind == ClaimDecision::settled) {
        d.kind = Decision::settled;
        d.by = c.by;
        return d;
    }
    d.kind = Decision::send;
    d.marks = c.marks;
    // As wide as the paper the settings name, so no word of a banner is broken by the printer.
    const int width = settings().width_chars;
    // question_at is set whenever the question mark is, and late_since whenever the late mark is,
    // so neither needs a check. REPRINT wins over REPRINT?, while FOR and LATE can be added to
    // either.
    if (c.marks.reprint) d.banner += reprint_banner();
    else if (c.marks.question) d.banner += reprint_question_banner(hhmm(*c.question_at), width);
    if (c.marks.failover) d.banner += failover_banner(p.station, width);
    if (c.marks.late) d.banner += late_banner(hhmm(*c.late_since), width);
    return d;
}

// A failover copy keeps its station row's slot, so that row is found here too. decide_claim needs
// it: when the copy was asked for and whether it is late are read from the station's row.
std::vector<JournalPrintout> PrintoutOwner::paper_rows(const JournalPrintout& row) const {
    std::vector<JournalPrintout> out;
    for (JournalPrintout& q : journal_.rows_of(row.order_id))
        if (q.id == row.id || same_paper(row, q)) out.push_back(std::move(q));
    return out;
}

std::string PrintoutOwner::contents_on_paper(const std::string& order_id, const std::string& slot) const {
    JournalPrintout probe;
    probe.what = slot == "receipt" ? "receipt" : "ticket";
    probe.slot = slot;
    probe.id = -1;
    // When several match, the last one in the order the journal lists them wins. Empty means that
    // no printed row with contents was found.
    std::string out;
    for (const JournalPrintout& q : journal_.rows_of(order_id))
        if (q.state == PrintoutState::printed && !q.contents.empty() && same_paper(probe, q)) out = q.contents;
    return out;
}

// Returns the banner and body to send, or nothing when another copy settled the printout or the
// claim was not granted. Only with bytes in hand may the caller go on to send_claimed. Must be
// called without a journal transaction open, as it opens its own.
std::optional<std::string> PrintoutOwner::claim(JournalPrintout& row, bool /*first*/) {
    Decision d;
    bool won = false;
    std::string body;
    JournalPrintout claimed;  // the row as claimed, once the transaction stands
    const UtcTime now = now_wall();
    if (!journal_.still_there()) throw journal_gone(journal_);
    journal_.transaction([&] {
        // Deciding and claiming share one transaction, so the marks are chosen from the same rows
        // that the claim is made against.
        d = decide(row, paper_rows(row));
        if (d.kind == Decision::settled) {
            journal_.settle(row.id, d.by.id);
            // A copy and its station's printout are one paper. Settling only the copy would leave
            // the station's row to be tried again.
            if (row.copy_of) journal_.settle(row.copy_of, d.by.id);
            return;
        }
        // The take works on a copy, so `row` keeps its old state and count of tries unless the
        // whole transaction stands.
        claimed = row;
        won = take(claimed, d, now);
        // The bytes are read from the journal by id, so the caller's row need not carry them;
        // retry_now clears them before it comes here.
        if (won)
            if (auto full = journal_.printout(row.id)) body = std::move(full->bytes);
    });
    if (d.kind == Decision::settled) {
        const std::string printer = printer_of(d.by);
        std::string story = "printed at " + (d.by.printed_at ? hhmm(*d.by.printed_at) : std::string("?"));
        if (d.by.asked) story += " by a reprint";
        else if (d.by.copy_of) story += " on " + printer;
        // Nothing was taken on this path, so attempts is still the count before this claim and is
        // passed without subtracting one.
        if (first_of_bill(row, row.attempts))
            emit(row.order_id,
                 {(row.what == "receipt" ? "   🧾 Receipt → " : "   🍳 Kitchen ticket → ") + row.station + ": " + story +
                  "; not printed again"},
                 "info");
        else
            emit(row.order_id, {"✔ " + printout_title(row) + " on " + row.station + ": " + story + "; it is not printed again."},
                 "info");
        return std::nullopt;
    }
    if (!won) return std::nullopt;
    row = claimed;
    return d.banner + body;
}

// Call inside a transaction. When the journal does not grant the claim, state, mark and tries are
// left alone. Afterwards attempts includes the try about to run, which is why the result handlers
// use attempts - 1.
bool PrintoutOwner::take(JournalPrintout& row, const Decision& d, UtcTime now) {
    if (!journal_.claim(row, claimant_, now, d.marks.text(), d.marks.again())) return false;
    row.state = PrintoutState::sending;
    row.mark = d.marks.text();
    row.attempts += 1;
    return true;
}

// Records the bill first and prints afterwards: a journal error leaves before a byte of it is
// sent. The ids returned are those of inserted rows, which can be fewer than the plan's printouts
// when some are held already.
std::vector<std::int64_t> PrintoutOwner::submit(const BillPlan& plan) {
    const UtcTime now = now_wall();
    std::vector<JournalPrintout> rows;
    for (const PlannedPrintout& planned : plan.printouts) {
        JournalPrintout p;
        p.order_id = plan.order_id;
        p.stamp = plan.stamp;
        p.stamp_utc = plan.stamp_utc;
        p.what = planned.what;
        p.station = planned.station;
        p.printer_key = planned.printer_key;
        p.bytes = planned.body;
        p.slot = slot_of(planned.what, planned.dishes);
        // decide_claim settles a row when a copy created at or after this time has printed. A bill
        // taken at 12:00 but recorded at 12:05 is therefore settled by a reprint made at 12:03. A
        // reprint is asked for now, so earlier copies cannot settle it and only mark it REPRINT.
        p.demand_at = plan.asked ? now : plan.taken_on.value_or(now);
        p.created = now;
        // The body carries no marks of its own, so the claim works them all out. For a row that is
        // not plain decide_claim adds no mark but LATE.
        p.plain = true;
        p.asked = plan.asked;
        p.lines = planned.lines;
        p.contents = planned.contents;
        // The printout's own time goes before the bill's. Either one makes the claim use REPRINT?
        // unless a copy is known to have printed.
        p.uncertain_at = planned.maybe_elsewhere ? planned.maybe_elsewhere : plan.maybe_elsewhere;
        rows.push_back(std::move(p));
    }
    struct Claimed {
        JournalPrintout row;
        std::string bytes;
    };
    std::vector<Claimed> claimed;
    std::vector<std::pair<JournalPrintout, JournalPrintout>> settled;  // row, the copy that settled it
    std::vector<std::int64_t> ids;
    if (!journal_.still_there()) throw journal_gone(journal_);
    // mu_ is held until the claimed rows sit in their lanes, so no step sees a lane as free in
    // between. The lock order is mu_ first, then the journal: a transaction body must not take
    // mu_.
    std::unique_lock lk(mu_);
    std::set<std::string> taken;
    journal_.transaction([&] {
        // Starting from empty lists keeps the results right even if this body is run more than
        // once.
        claimed.clear();
        settled.clear();
        ids.clear();
        taken.clear();
        // The bill is noted as handled in the same transaction as its printouts, so a crash cannot
        // leave it handled with nothing to print. The plan's mark is written with them for the
        // same reason.
        if (!plan.asked) journal_.bill_handled(plan.order_id, plan.stamp, plan.stamp_utc, now);
        if (plan.mark) journal_.set_mark(*plan.mark);
        for (JournalPrintout& p : rows) {
            // Zero stays the id of a printout that is skipped as held, and the loops after the
            // transaction go by it.
            p.id = 0;
            if (!plan.asked && options_.mode != Mode::desk) {
                // The bill's printout is held already (a bill finished again after an earlier version
                // stopped in its middle): the one the journal holds is the one that prints.
                bool held = false;
                // Only the bill's own printout counts as held: reprints and failover copies of the
                // same slot do not stand for it.
                for (const JournalPrintout& q : journal_.slot_rows(p.order_id, p.slot))
                    held = held || (q.stamp == p.stamp && !q.asked && !q.copy_of);
                if (held) continue;
            }
            p.id = journal_.insert_printout(p);
            ids.push_back(p.id);
            // A desk prints at once unless the hook says it may not, without looking at the
            // printer's queue or whether it is down.
            bool now_free = options_.mode == Mode::desk && (!hooks_.may_print || hooks_.may_print());
            // A lane has room for one handed row, so a second printout of this bill for the same
            // printer stays pending and step claims it later.
            if (!now_free && !stopping_ && !taken.count(p.printer_key)) {
                Lane& l = lane(p.printer_key);
                const std::vector<JournalPrintout> queue = journal_.queue_for(p.printer_key);
                // A lane met for the first time knows nothing yet. Without this a printer that
                // still owes tries from an earlier run would look up and free.
                learn(l, queue);
                // A queue of one is the row just inserted. With anything older in it this printout
                // has to wait, or it would overtake an earlier bill.
                now_free = !l.down && !l.busy && !l.handed && queue.size() == 1 && (!hooks_.may_print || hooks_.may_print());
            }
            if (!now_free) continue;
            Decision d = decide(p, paper_rows(p));
            if (d.kind == Decision::settled) {
                journal_.settle(p.id, d.by.id);
                settled.emplace_back(p, d.by);
                continue;
            }
            JournalPrintout c = p;
            if (!take(c, d, now)) continue;
            claimed.push_back({c, d.banner + p.bytes});
            taken.insert(p.printer_key);
        }
    });
    // stop reports unfinished orders only if they were noted here.
    orders_this_run_.insert(plan.order_id);
    if (options_.mode == Mode::desk) {
        // A desk's step leaves rows alone that are not in this set, so it does not print what a
        // listener on the same journal has queued.
        for (const JournalPrintout& p : rows)
            if (p.id) mine_.insert(p.id);
    } else {
        for (Claimed& c : claimed) {
            Lane& l = lane(c.row.printer_key);
            // The row is claimed already and its bytes include the banner. step sends a handed row
            // as it is; claiming it again would count a second try.
            l.handed = c.row;
            l.handed->bytes = std::move(c.bytes);
        }
    }
    // Needed before sending: send_claimed takes mu_ itself, and the mutex is not recursive.
    lk.unlock();
    for (const auto& [row, by] : settled) {
        const std::string story = "printed at " + (by.printed_at ? hhmm(*by.printed_at) : std::string("?")) +
                                  (by.asked ? " by a reprint" : "");
        emit(row.order_id,
             {(row.what == "receipt" ? "   🧾 Receipt → " : "   🍳 Kitchen ticket → ") + row.station + ": " + story +
              "; not printed again"},
             "info");
    }
    if (options_.mode == Mode::desk) {
        // Sending happens in the caller's thread, so a desk knows the outcome when submit returns.
        // reprint depends on that.
        for (Claimed& c : claimed) send_claimed(c.row, std::move(c.bytes));
    } else if (options_.mode == Mode::listener) {
        std::lock_guard relock(mu_);
        // Lanes that got no handed row are woken too: their rows are pending, and step has to find
        // them in the journal.
        for (const JournalPrintout& p : rows) ensure_thread(p.printer_key);
        for (const JournalPrintout& p : rows) {
            if (!p.id) continue;
            Lane& l = lane(p.printer_key);
            l.woken = true;
            l.cv.notify_all();
        }
    }
    return ids;
}

// The row must be claimed and mu_ must be free. Each outcome goes to exactly one handler, which
// writes the row's next state.
void PrintoutOwner::send_claimed(JournalPrintout row, std::string bytes) {
    const int attempts_before = row.attempts - 1;
    (void)attempts_before;
    // The print queue's job is noted while the send still runs. If the agent dies before the
    // result is recorded, recover can ask what became of that job instead of assuming it may have
    // printed.
    set_spool_observer([&](const std::string& job) {
        try {
            journal_.set_job(row.id, job);
        } catch (const std::exception&) {
            // Without it a crash now leaves the printout under REPRINT?, which is still no loss.
        }
    });
    // The observer refers to this call's locals, so it has to be cleared on every way out, an
    // exception included.
    struct Unset {
        ~Unset() { set_spool_observer(nullptr); }
    } unset;
    const SendResult sent = hooks_.send(row, bytes);
    if (sent.outcome == SendResult::held) return on_held(row, sent.why);
    {
        std::lock_guard lk(mu_);
        // The send was let through, so the next hold on this printer is news again and will be
        // said.
        lane(row.printer_key).held_said = false;
    }
    if (sent.outcome == SendResult::printed) return on_printed(row, now_wall());
    // The stop flags are read after the send has ended: a stop that came during it makes this a
    // cut-off try, not a failure of the printer.
    on_failed(row, sent.why, sent.outcome == SendResult::may_have_printed,
              stopping_ || (hooks_.stopping && hooks_.stopping()), sent.needs);
}

void PrintoutOwner::on_held(const JournalPrintout& row, const std::string& why) {
    // Nothing went and no try was spent: it waits as it was, its printer not counted down, nothing
    // failed over, and its lane tries again in a second.
    try {
        // Puts back the state from before the claim: pending if it had never been tried or failed,
        // otherwise failed. Tried for the first time, attempts is 1 here, so 1 - 1 = 0 and it is
        // pending again.
        journal_.unclaim(row.id, row.attempts - 1 == 0 && !row.first_failure ? PrintoutState::pending : PrintoutState::failed);
    } catch (const JournalError&) {
        // Left sending by this owner: the next start settles it as one that never went.
    }
    bool say = false;
    {
        std::lock_guard lk(mu_);
        Lane& l = lane(row.printer_key);
        l.held_until = now_steady() + std::chrono::seconds(1);
        // The exchange lets the message out once for a printer, not once a second while the hold
        // lasts.
        say = !std::exchange(l.held_said, true);
    }
    if (say)
        emit(row.order_id, {"   ⏸ " + printout_title(row) + " waits: " + why + "; it goes out as soon as it may."}, "warn");
}

// Call without mu_. The journal is written first, and the lane's state and the messages follow
// only once it holds the result.
void PrintoutOwner::on_printed(const JournalPrintout& row, UtcTime at) {
    const std::string printer = printer_of(row);
    std::optional<JournalPrintout> parent;
    // Recorded whatever the journal's mood: the paper is out, and until this is written the row stays
    // claimed by this owner, so no one sends it again.
    for (int attempt = 0;; ++attempt) {
        try {
            // A copy's print and its station row's failover are recorded together. With only the
            // first written, the station's printout would go on being tried.
            journal_.transaction([&] {
                journal_.printed(row.id, at);
                if (row.copy_of) {
                    journal_.failed_over(row.copy_of, printer);
                    parent = journal_.printout(row.copy_of);
                }
            });
            break;
        } catch (const JournalError& e) {
            // The counter runs 0, 1, 2, so there are three writes before giving up, or fewer when
            // the agent is stopping.
            if (attempt >= 2 || stopping_) {
                emit(row.order_id,
                     {"⚠ " + printout_title(row) + " printed on " + printer + ", but the print journal could not record it (" +
                      e.what() + "); if the agent stops before it can, the next start prints it again under REPRINT?."},
                     "warn");
                return;
            }
        }
    }
    {
        std::lock_guard lk(mu_);
        Lane& l = lane(row.printer_key);
        const bool was_down = l.down;
        l.down = false;
        l.failures = 0;
        l.why.clear();
        // The need is taken out before it is cleared, so the hook can still tell what the printer
        // had been waiting for.
        const std::string needed = std::move(l.needs);
        l.needs.clear();
        clocks_.erase(row.id);
        ++printed_;
        // Called with mu_ held, as the other printer_state calls are: the hook must not call back
        // into methods here that lock mu_.
        if (was_down && hooks_.printer_state) hooks_.printer_state(row.printer_key, false, "", needed);
    }
    const int attempts_before = row.attempts - 1;
    // The order of these branches matters: a reprint or a copy is told in its own words even when
    // it went through on its first try.
    if (row.asked) {
        const Marks marks = Marks::read(row.mark);
        const std::string how = marks.reprint ? " (marked REPRINT)." : marks.question ? " (marked REPRINT?)." : ".";
        emit(row.order_id, {"🔁 " + printout_title(row) + (how == "." ? " printed on " : " reprinted on ") + printer + how},
             "success");
    } else if (row.copy_of) {
        const std::string station = row.station;
        const std::string banner = "under a \"FOR " + utf8::to_upper_full(station) + "\" banner";
        // on_failed says nothing when a ticket fails over, so after the station's first failure
        // the error is told here along with where it went. After more tries it was told before,
        // and one line is enough. last_error on the copy is the station's reason, put there by
        // fail_over.
        if (parent && parent->attempts <= 1) {
            emit(row.order_id, {"   ❌ Ticket failed for " + station + ": " + row.last_error}, "error");
            emit(row.order_id,
                 {"   ↪ Printed on " + printer + " instead, " + banner + "; the " + station + " copy is not tried again."},
                 "warn");
        }
        else
            emit(row.order_id,
                 {"↪ " + printout_title(row) + " printed on " + printer + " instead, " + banner + "; the " + station +
                  " copy is not tried again."},
                 "warn");
    } else if (first_of_bill(row, attempts_before)) {
        if (row.what == "receipt") {
            emit(row.order_id, {"   🧾 Receipt → " + row.station}, "success");
            if (hooks_.after_printed) hooks_.after_printed(row.printer_key, row.station);
        } else {
            const std::vector<std::string> parts = split_lines(row.lines);
            emit(row.order_id,
                 {"   🍳 Kitchen ticket → " + row.station + (parts.empty() ? std::string() : "  [" + parts.front() + "]")},
                 "success");
            // What the printer says of itself comes right under its result line.
            if (hooks_.after_printed) hooks_.after_printed(row.printer_key, row.station);
            if (parts.size() > 1) emit(row.order_id, std::vector<std::string>(parts.begin() + 1, parts.end()), "info");
        }
        // This branch has already called after_printed, right under the result line; going on
        // would call it twice.
        return;
    } else {
        const auto since = row.demand_at ? *row.demand_at : row.created.value_or(at);
        emit(row.order_id,
             {"✅ " + printout_title(row) + " printed on " + printer + ", " + span_text(whole_seconds(at - since)) + " late"},
             "success");
    }
    if (hooks_.after_printed) hooks_.after_printed(row.printer_key, row.station);
}

// Gives words to append to a failure line, or nothing when failover did not apply. It takes mu_,
// so call it without.
std::string PrintoutOwner::default_down(const JournalPrintout& row, const AgentSettings& s) {
    // A ticket that would have gone to the default printer, but that printer is not answering either.
    if (row.what != "ticket" || row.copy_of || !s.failover_to_default || s.default_printer.empty() ||
        s.default_printer == row.printer_key)
        return "";
    std::lock_guard lk(mu_);
    const Lane& d = lane(s.default_printer);
    return d.down ? "; the default printer did not take it either (" + d.why + ")" : "";
}

// A copy is never copied again, so a chain of failovers ends after one printer. The answer can be
// out of date once the lock is gone; fail_over looks at the lane again before it hands anything
// over.
bool PrintoutOwner::can_fail_over(const JournalPrintout& row, const AgentSettings& s) {
    if (row.what != "ticket" || row.copy_of || !s.failover_to_default || s.default_printer.empty() ||
        s.default_printer == row.printer_key || stopping_)
        return false;
    std::lock_guard lk(mu_);
    return !lane(s.default_printer).down;
}

// Call with mu_ held. An empty result means that the row's tries are over. Otherwise the due time
// is kept in its clock and returned as wall time for the journal.
std::optional<UtcTime> PrintoutOwner::schedule(const JournalPrintout& row, Lane& l, const AgentSettings& s,
                                               bool failed_now) {
    const Steady now = now_steady();
    RowClock& c = clock_of(row);
    // The clock may have been made before this try, so the first real failure starts the limit
    // anew. A row that failed in an earlier run keeps its older start.
    if (failed_now && !row.first_failure && row.attempts <= 1) c.first_failure = now;
    if (now - c.first_failure >= s.retry_limit) return std::nullopt;
    // Its printer's next try, and never past the end of its own tries (the last try falls at the limit).
    c.due = std::min(std::max(l.probe_at, now), c.first_failure + std::chrono::duration_cast<Steady::duration>(s.retry_limit));
    return now_wall() + std::chrono::duration_cast<std::chrono::microseconds>(c.due - now);
}

std::string PrintoutOwner::waiting_note(const JournalPrintout& row, const AgentSettings& s) const {
    (void)row;
    // Names the whole limit, not what is left of it, so it suits the first report of a failure.
    return "; it will be tried again for up to " +
           span_text(std::chrono::duration_cast<std::chrono::seconds>(s.retry_limit)) + " (retry_minutes)";
}

// Takes no lock, because on_failed calls it with mu_ held; so its hooks may not lock mu_ either.
// `first` is when the failures began on the steady clock.
void PrintoutOwner::tries_ended(const JournalPrintout& row, const std::string& why, Steady first) {
    const std::string printer = printer_of(row);
    emit(row.order_id,
         {"❌ " + printout_title(row) + " was not printed: " + printer + " did not take it for " +
          span_text(std::chrono::duration_cast<std::chrono::seconds>(now_steady() - first)) + " (" + why +
          "). Use Retry now under Printouts once the printer is back."},
         "error");
    if (hooks_.notice)
        hooks_.notice("tries_ended", row.printer_key, printout_title(row) + " was not printed on " + printer + ".");
}

// Call without mu_, after the station's row is recorded as failed. True means a copy is in the
// journal, not that it printed; false means the station's row was not found.
bool PrintoutOwner::fail_over(const JournalPrintout& station_row, const std::string& why, bool uncertain) {
    const AgentSettings s = settings();
    const std::optional<JournalPrintout> full = journal_.printout(station_row.id);
    if (!full) return false;
    // Order, slot, station, body and demand time stay as they were: the station feeds the FOR
    // banner, and the slot ties the copy to the same paper. What belongs to the station's tries is
    // reset below.
    JournalPrintout c = *full;
    c.id = 0;
    c.printer_key = s.default_printer;
    c.copy_of = station_row.id;
    c.state = PrintoutState::pending;
    c.created = now_wall();
    c.attempts = 0;
    c.first_failure.reset();
    c.next_try.reset();
    c.sending_at.reset();
    c.uncertain_at.reset();
    c.claimant.clear();
    c.job.clear();
    c.mark.clear();
    c.instead.clear();
    c.settled_by = 0;
    c.retry_asked = false;
    // The copy starts with the station's reason in last_error; on_printed and copy_failed tell it
    // from there.
    c.last_error = why;
    (void)uncertain;
    std::optional<std::string> bytes;
    {
        std::unique_lock lk(mu_);
        Lane& d = lane(s.default_printer);
        const bool free_now = options_.mode == Mode::desk || (!d.down && !d.busy && !d.handed && !stopping_);
        journal_.transaction([&] {
            bytes.reset();
            c.id = journal_.insert_printout(c);
            // The copy goes ahead only when it is alone in the default printer's queue. Otherwise
            // it stays pending there and takes its turn behind older work.
            if (!free_now || (options_.mode != Mode::desk && journal_.queue_for(s.default_printer).size() != 1)) return;
            Decision dec = decide(c, paper_rows(c));
            // A copy found settled is left pending here; the claim in a later step settles it
            // together with its station's row.
            if (dec.kind != Decision::send) return;
            if (!take(c, dec, now_wall())) return;
            bytes = dec.banner + full->bytes;
        });
        if (options_.mode == Mode::desk) mine_.insert(c.id);
        if (bytes && options_.mode != Mode::desk) {
            d.handed = c;
            d.handed->bytes = *bytes;
        }
        if (options_.mode == Mode::listener) {
            ensure_thread(s.default_printer);
            d.woken = true;
            d.cv.notify_all();
        }
    }
    // This runs inside the failed send's own handler. It goes only one level deep, since a copy
    // that fails ends in copy_failed.
    if (bytes && options_.mode == Mode::desk) send_claimed(c, *bytes);
    return true;
}

void PrintoutOwner::copy_failed(const JournalPrintout& row, const std::string& why, bool may_print) {
    // The failover copy did not print either: the station's own printout keeps waiting.
    const AgentSettings s = settings();
    const UtcTime now = now_wall();
    std::optional<JournalPrintout> parent;
    try {
        journal_.transaction([&] {
            // Kept as a record (no problem of its own: the station's printout carries the story), and so
            // its id is never another printout's.
            journal_.failed(row.id, why, std::nullopt, now, may_print ? std::optional(now) : std::nullopt);
            parent = journal_.printout(row.copy_of);
        });
    } catch (const JournalError&) {
    }
    // Told only after the station's first failure, which on_failed left unsaid when it made this
    // copy. last_error is the station's reason and `why` is the default printer's.
    if (parent && parent->attempts <= 1)
        emit(row.order_id,
             {"   ❌ Ticket failed for " + row.station + ": " + row.last_error + "; the default printer did not take it either (" +
              why + ")" + (parent->next_try ? waiting_note(*parent, s) : std::string())},
             "error");
}

// Call without mu_. First the printer is marked down, then this row gets its next try or its end,
// then a copy is tried or the failure told, and last the printer's other waiting rows are put off.
void PrintoutOwner::on_failed(const JournalPrintout& row, const std::string& why, bool may_print, bool cut_by_stop,
                              const std::string& needs) {
    const AgentSettings s = settings();
    const UtcTime now = now_wall();
    const std::optional<UtcTime> uncertain = may_print ? std::optional(now) : std::nullopt;
    const int attempts_before = row.attempts - 1;
    const std::string printer = printer_of(row);
    // A try cut by the stop is no fault of the printer, so no failure is recorded and nothing
    // fails over. If it may have printed, it goes on below so that the doubtful time is kept.
    if (cut_by_stop && !may_print) {
        // Nothing went out: it waits for the next start as it was.
        try {
            journal_.unclaim(row.id, attempts_before == 0 && !row.first_failure ? PrintoutState::pending : PrintoutState::failed);
        } catch (const JournalError&) {
        }
        return;
    }
    ++failures_;
    std::vector<JournalPrintout> others;
    {
        std::lock_guard lk(mu_);
        Lane& l = lane(row.printer_key);
        const bool was_down = l.down;
        // For a failover copy this lane is the default printer's, so later tickets are not sent
        // there while it is down.
        l.down = true;
        l.known = true;
        l.why = why;
        // Said again when what it needs changes (the paper is in, now the cover is open).
        const bool news = !was_down || needs != l.needs;
        l.needs = needs;
        ++l.failures;
        // The first failure takes the first wait, and past the end the last wait repeats: with
        // three waits, failures 1, 2, 3 and 4 use entries 0, 1, 2 and 2.
        l.probe_at = now_steady() + options_.waits[std::min<std::size_t>(l.failures - 1, options_.waits.size() - 1)];
        if (news && hooks_.printer_state) hooks_.printer_state(row.printer_key, true, why, needs);
    }
    if (row.copy_of) {
        copy_failed(row, why, may_print);
        return;
    }
    std::optional<UtcTime> next;
    {
        // A desk tries once: whoever asked sees at once that it failed.
        std::lock_guard lk(mu_);
        Lane& l = lane(row.printer_key);
        // A reprint and a desk's printout get no next try, and stay failed until someone asks
        // again.
        if (!row.asked && options_.mode != Mode::desk) next = schedule(row, l, s, true);
    }
    // An empty `next` means run-out tries only where tries are made at all, so reprints and desks
    // are left out.
    const bool over = !row.asked && !next && options_.mode != Mode::desk;
    const bool failover = can_fail_over(row, s);
    try {
        // Recorded before any copy is made: if this write fails, no copy goes out beside a row
        // that still counts as being sent.
        journal_.failed(row.id, why, next, now, uncertain);
    } catch (const JournalError&) {
        // The row stays claimed by this owner; the next start asks again.
        return;
    }
    if (failover && fail_over(row, why, may_print)) {
        // The copy tells the story once it is through.
        if (hooks_.notice)
            hooks_.notice("failover", row.printer_key,
                          printout_title(row) + " went to the default printer: " + printer + " did not take it.");
    } else if (row.asked) {
        // What is said is the first failure and the end of the tries. A failed try in between
        // matches none of these branches, so the order's log is not filled with repeats.
        emit(row.order_id, {"❌ Reprint of the " + printout_title(row) + " failed on " + printer + ": " + why}, "error");
    } else if (first_of_bill(row, attempts_before)) {
        const std::string note = next ? waiting_note(row, s) : std::string();
        emit(row.order_id,
             {row.what == "receipt" ? "   ❌ Receipt print failed: " + why + note
                                    : "   ❌ Ticket failed for " + row.station + ": " + why + default_down(row, s) + note},
             "error");
    } else if (over) {
        std::lock_guard lk(mu_);
        const Steady first = clock_of(row).first_failure;
        tries_ended(row, why, first);
    }
    // The printer's other printouts wait no less, each until its own time is up.
    try {
        others = journal_.queue_for(row.printer_key);
    } catch (const JournalError&) {
        return;
    }
    for (const JournalPrintout& q : others) {
        // Pending rows are left to step, which deals with them when they meet the printer down.
        // Rows asked for by hand are left out too, as they go without waiting for the probe.
        if (q.id == row.id || q.state != PrintoutState::failed || !q.next_try || q.retry_asked) continue;
        std::optional<UtcTime> later;
        Steady first{};
        {
            std::lock_guard lk(mu_);
            // Moves the row's due time in its clock only; the journal keeps the old next try
            // unless the tries are over. Passing false leaves its first failure where it was.
            later = schedule(q, lane(row.printer_key), s, false);
            first = clock_of(q).first_failure;
        }
        if (!later) {
            try {
                journal_.failed(q.id, q.last_error, std::nullopt, now);
            } catch (const JournalError&) {
                continue;
            }
            tries_ended(q, q.last_error, first);
        }
    }
}

// True means something was done and the caller should call again at once. False means wait, until
// `next` if it is set. Journal errors pass through to the caller.
bool PrintoutOwner::step(const std::string& key, std::optional<Steady>* next) {
    if (next) next->reset();
    // Another agent holds the print lease: nothing goes to paper from here until this one does.
    if (hooks_.may_print && !hooks_.may_print()) {
        if (next) *next = now_steady() + std::chrono::seconds(1);
        return false;
    }
    std::unique_lock lk(mu_);
    Lane& l = lane(key);
    // One step at a time for a printer: busy stays set while mu_ is released for journal reads and
    // sending.
    if (l.busy) return false;
    if (const Steady now = now_steady(); now < l.held_until) {
        if (next) *next = l.held_until;
        return false;
    }
    // A handed row goes before the queue and before the stop check, since it is already claimed
    // and its bytes are ready.
    if (l.handed) {
        JournalPrintout h = std::move(*l.handed);
        l.handed.reset();
        l.busy = true;
        lk.unlock();
        std::string bytes = std::move(h.bytes);
        send_claimed(h, std::move(bytes));
        lk.lock();
        l.busy = false;
        return true;
    }
    if (stopping_) return false;
    l.busy = true;
    // Clears busy on every way out, exceptions included. It takes the lock back if needed, and
    // being declared after lk it runs while lk still exists.
    struct Free {
        std::unique_lock<std::mutex>& lk;
        Lane& l;
        ~Free() {
            if (!lk.owns_lock()) lk.lock();
            l.busy = false;
        }
    } free{lk, l};
    lk.unlock();
    std::vector<JournalPrintout> queue = journal_.queue_for(key);
    lk.lock();
    if (options_.mode == Mode::desk)
        queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const JournalPrintout& r) { return !mine_.count(r.id); }),
                    queue.end());
    learn(l, queue);
    const Steady now = now_steady();
    std::optional<JournalPrintout> pick, pending;
    // A printer that answers takes what it owes in bill order, the oldest waiting first; one that did not
    // is asked again when its time comes, by the oldest printout it owes, waiting or new.
    const bool ask = !l.down || options_.mode == Mode::desk || now >= l.probe_at;
    // The first row in the queue is picked when the printer may be asked. While it may not, only a
    // row with a retry asked for is picked, even past older ones, and the first pending row is
    // remembered for the case below.
    for (const JournalPrintout& r : queue) {
        if (r.retry_asked || ask) {
            pick = r;
            break;
        }
        if (r.state == PrintoutState::pending && !pending) pending = r;
    }
    if (!pick && pending) {
        // It meets its printer down: a ticket goes to the default printer at once, anything else waits
        // for the printer's return. Nothing is sent to the printer for it now; new work brings the next
        // try of the printer near, so it is back in print within the first wait.
        const std::string why = down_words(key_name(key), l.why.empty() ? "it failed before" : l.why, l.needs);
        JournalPrintout row = *pending;
        const std::string last = l.why.empty() ? why : l.why;
        // New work can only bring the probe nearer: with a first wait of 30 s, a probe 5 minutes
        // off moves to 30 s, and one 10 s off stays.
        l.probe_at = std::min(l.probe_at, now + options_.waits.front());
        lk.unlock();
        if (row.copy_of) {
            copy_failed(row, last, false);
            return true;
        }
        const AgentSettings s = settings();
        std::optional<UtcTime> when;
        {
            std::lock_guard relock(mu_);
            // Its time limit starts now although nothing was sent, so it gets its full span of
            // tries from the moment it met the printer down.
            clock_of(row).first_failure = now;
            when = row.asked ? std::nullopt : schedule(row, l, s, false);
        }
        const bool failover = can_fail_over(row, s);
        // No claim came before this, so no try is counted. The row reads as waiting for its
        // printer to answer, and its first real try still has attempts at 1.
        journal_.failed(row.id, why, when, now_wall());
        if (failover && fail_over(row, why, false)) return true;
        if (row.asked)
            emit(row.order_id, {"❌ Reprint of the " + printout_title(row) + " failed: " + why}, "error");
        else
            emit(row.order_id,
                 {row.what == "receipt" ? "   ❌ Receipt print failed: " + why + (when ? waiting_note(row, s) : "")
                                        : "   ❌ Ticket failed for " + row.station + ": " + why + default_down(row, s) +
                                              (when ? waiting_note(row, s) : "")},
                 "error");
        // Returning true brings the caller back at once, so further pending printouts for this
        // printer are handled one by one without a wait.
        return true;
    }
    // A wake-up time is set only when something is owed; with an empty queue the lane sleeps until
    // its recheck or a wake.
    if (!pick && next && !queue.empty()) *next = l.probe_at;
    if (!pick) return false;
    lk.unlock();
    JournalPrintout row = *pick;
    const std::optional<std::string> bytes = claim(row, row.state == PrintoutState::pending);
    if (bytes) send_claimed(row, *bytes);
    // True even when the claim gave no bytes: the row was settled or went to another claimant, so
    // the queue is worth another look at once.
    return true;
}

// Call with mu_ held. It works once for a lane; a failure or a status report that came first has
// set known, and the older rows no longer count.
void PrintoutOwner::learn(Lane& l, const std::vector<JournalPrintout>& queue) {
    if (l.known) return;
    // A printer met for the first time: down when it owes tries from before, until its next one.
    l.known = true;
    for (const JournalPrintout& q : queue)
        if (q.state == PrintoutState::failed && q.next_try && !q.retry_asked) {
            const Steady due = clock_of(q).due;
            // The earliest due row decides. With rows due in 2 and 5 minutes, the printer is asked
            // again in 2.
            l.probe_at = l.down ? std::min(l.probe_at, due) : due;
            l.down = true;
            if (l.why.empty()) l.why = q.last_error;
        }
}

std::vector<std::string> PrintoutOwner::printers_with_work() const {
    std::vector<std::string> keys = journal_.queued_printers();
    std::lock_guard lk(mu_);
    // A handed row is already claimed, so its printer is added here if the journal's list does not
    // name it, and never twice.
    for (const auto& [key, l] : lanes_)
        if (l.handed && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    return keys;
}

// Settles rows still marked as being sent by a process that is gone. The print queue's word
// decides: printed is recorded, not printed goes again unmarked, and no answer counts as maybe
// printed.
void PrintoutOwner::recover() {
    const UtcTime now = now_wall();
    for (const JournalPrintout& row : journal_.sending()) {
        if (hooks_.claimant_alive && hooks_.claimant_alive(row.claimant)) continue;  // another process sends it now
        std::optional<bool> fate;
        if (!row.job.empty() && hooks_.job_fate) fate = hooks_.job_fate(row.job);
        const std::string printer = printer_of(row);
        if (fate && *fate) {
            journal_.transaction([&] {
                // The queue gives no time, so the moment the send began stands for when it
                // printed.
                journal_.printed(row.id, row.sending_at.value_or(now));
                if (row.copy_of) journal_.failed_over(row.copy_of, printer);
            });
            emit(row.order_id,
                 {"✅ " + printout_title(row) + " printed on " + printer + ": its print queue says so (the agent stopped "
                  "while it was printing)."},
                 "success");
            continue;
        }
        if (fate && !*fate) {
            // Cancelled (or never printed): nothing reached paper, so it goes again as it was.
            journal_.failed(row.id, "the agent stopped while it was printing; the print queue did not print it", now, now);
            continue;
        }
        // Cut off: it may have reached paper. The next copy says so.
        const std::optional<UtcTime> at = row.sending_at.value_or(now);
        // A copy in doubt is not tried again; its station's printout carries on and gets the
        // REPRINT? mark from the time kept here. Any other row is due again at once.
        if (row.copy_of)
            journal_.failed(row.id, "the agent stopped while it was printing", std::nullopt, now, at);
        else
            journal_.failed(row.id, "the agent stopped while it was printing", now, now, at);
    }
    say_left_over();
}

void PrintoutOwner::say_left_over() {
    // A set, so an order with several unfinished printouts is announced once.
    std::set<std::string> orders;
    for (const std::string& key : journal_.queued_printers())
        for (const JournalPrintout& q : journal_.queue_for(key))
            if (q.state == PrintoutState::pending) orders.insert(q.order_id);
    for (const std::string& id : orders)
        emit(id, {"⏮ Order #" + id + ": its printing was not finished when the agent stopped; finishing it now."}, "info");
}

void PrintoutOwner::start() {
    if (options_.mode != Mode::listener) return;
    std::lock_guard lk(mu_);
    for (const std::string& key : journal_.queued_printers()) ensure_thread(key);
    // Counting from the start puts the first pruning a full prune_every later.
    pruned_at_ = now_steady();
    keeper_ = runner().start([this] { keeper_loop(); });
}

// Call with mu_ held. stop sets stopping_ under the same lock, so after it has collected the
// threads none can be added. The key is captured by value because the thread outlives the caller's
// string.
void PrintoutOwner::ensure_thread(const std::string& key) {
    if (options_.mode != Mode::listener || stopping_) return;
    Lane& l = lane(key);
    if (l.thread.joinable()) return;
    l.thread = runner().start([this, key] { lane_loop(key); });
}

std::string down_words(const std::string& printer, const std::string& why, const std::string& needs) {
    // One that said what it needs is named by that need, not as one that does not answer.
    return needs.empty() ? printer + " is not answering (" + why + ")" : printer + " printer: " + needs;
}

std::string key_label(const std::string& key, const std::string& found) {
    if (!found.empty()) return found;
    return key.empty() ? "manual fallback" : "manual fallback (" + key + ")";
}

std::string PrintoutOwner::key_name(const std::string& key) const {
    return key_label(key, hooks_.printer_name ? hooks_.printer_name(key) : std::string());
}

std::string PrintoutOwner::printer_of(const JournalPrintout& row) const {
    // As the order's own lines named it: a station by its name, a copy by the printer that took it.
    const std::string name = hooks_.printer_name ? hooks_.printer_name(row.printer_key) : std::string();
    if (!name.empty()) return name;
    if (!row.copy_of && !row.station.empty()) return row.station;
    return key_name(row.printer_key);
}

void PrintoutOwner::wake(const std::string& key) {
    std::lock_guard lk(mu_);
    ensure_thread(key);
    Lane& l = lane(key);
    // The flag is set under mu_ and stays until the lane has seen it, so a wake that comes while
    // the lane is in a step is not lost.
    l.woken = true;
    l.cv.notify_all();
}

void PrintoutOwner::lane_loop(const std::string& key) {
    // A printer's wake-up wait, and a print queue being followed, end as soon as the agent stops.
    set_stop_check([this] { return stopping_.load() || (hooks_.stopping && hooks_.stopping()); });
    while (!stopping_) {
        runner().between_steps();
        std::optional<Steady> next;
        bool did = false;
        try {
            did = step(key, &next);
        } catch (const JournalError& e) {
            // The journal is busy or troubled: nothing was sent; the next round tries again.
            next = now_steady() + std::chrono::seconds(1);
        } catch (const std::exception& e) {
            emit("", {"⚠ Printouts for " + key_name(key) + ": " + e.what()}, "warn");
            next = now_steady() + std::chrono::seconds(1);
        }
        // No sleep while there is work: the lane waits only after a step that found nothing to do
        // or failed.
        if (did) continue;
        std::unique_lock lk(mu_);
        Lane& l = lane(key);
        const Steady now = now_steady();
        // The recheck is the longest sleep, even when the next try lies further off, so rows that
        // arrived without a wake are still found.
        Steady until = now + options_.recheck;
        if (next && *next < until) until = *next;
        runner().wait(lk, l.cv, until, now, [&] { return l.woken || stopping_.load(); });
        l.woken = false;
    }
    set_stop_check(nullptr);
}

// Looks at the journal once per recheck and wakes the lanes of printers with queued rows. A
// printer that got its first row from elsewhere gets its thread this way.
void PrintoutOwner::keeper_loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
        const Steady now = now_steady();
        runner().wait(lk, keeper_cv_, now + options_.recheck, now, [&] { return stopping_.load(); });
        if (stopping_) break;
        // The journal is read without mu_, so lanes are not held up by a slow read. If it fails,
        // the list is empty and the next round tries again.
        lk.unlock();
        std::vector<std::string> keys;
        try {
            keys = journal_.queued_printers();
        } catch (const JournalError&) {
        }
        bool prune = false;
        {
            std::lock_guard relock(mu_);
            for (const std::string& key : keys) {
                ensure_thread(key);
                Lane& l = lane(key);
                l.woken = true;
                l.cv.notify_all();
            }
            if (now_steady() - pruned_at_ >= options_.prune_every) {
                // The time is set before pruning is tried, so a failed pruning waits a full
                // prune_every too and is not repeated each round.
                pruned_at_ = now_steady();
                prune = true;
            }
        }
        if (prune) {
            try {
                prune_now();
            } catch (const JournalError&) {
            }
        }
        lk.lock();
    }
}

// Returns the orders of this run that still have pending printouts. A second call, as from the
// destructor, gets an empty list because the record of orders is cleared at the end.
std::vector<std::string> PrintoutOwner::stop() {
    std::vector<std::thread> threads;
    std::vector<JournalPrintout> unsent;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        keeper_cv_.notify_all();
        for (auto& [key, l] : lanes_) {
            l.woken = true;
            l.cv.notify_all();
            if (l.thread.joinable()) threads.push_back(std::move(l.thread));
        }
    }
    if (keeper_.joinable()) runner().join(keeper_);
    // Joined without mu_, which the lanes need to finish. The threads were moved out under the
    // lock for this.
    for (std::thread& t : threads) runner().join(t);
    {
        std::lock_guard lk(mu_);
        for (auto& [key, l] : lanes_)
            if (l.handed) {
                // Claimed but never sent, and no thread is left that could send it. Handed rows
                // come fresh from submit or fail_over, so pending is the state they go back to.
                unsent.push_back(*l.handed);
                l.handed.reset();
            }
    }
    for (const JournalPrintout& p : unsent) {
        try {
            journal_.unclaim(p.id, PrintoutState::pending);
        } catch (const JournalError&) {
        }
    }
    std::set<std::string> orders;
    try {
        for (const std::string& key : journal_.queued_printers())
            for (const JournalPrintout& q : journal_.queue_for(key))
                if (q.state == PrintoutState::pending && orders_this_run_.count(q.order_id)) orders.insert(q.order_id);
    } catch (const JournalError&) {
    }
    orders_this_run_.clear();
    return {orders.begin(), orders.end()};
}

// The result is the number of printouts still not on paper, which only a desk can know on return.
// In the other modes the lanes do the work later and the answer is 0.
int PrintoutOwner::retry_now(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return 0;
    journal_.retry_now(ids, now_wall());
    if (options_.mode == Mode::listener) {
        for (std::int64_t id : ids)
            if (auto p = journal_.printout(id)) wake(p->printer_key);
        return 0;
    }
    if (options_.mode == Mode::stepped) return 0;
    int left = 0;
    for (std::int64_t id : ids) {
        std::optional<JournalPrintout> p = journal_.printout(id);
        // Rows that are gone or that the journal did not mark for a retry are passed over and not
        // counted.
        if (!p || !p->retry_asked) continue;
        {
            std::lock_guard lk(mu_);
            mine_.insert(id);
        }
        p->bytes.clear();
        if (auto bytes = claim(*p, false)) send_claimed(*p, *bytes);
        const std::optional<JournalPrintout> after = journal_.printout(id);
        // Read again after the send: printed on the default printer or settled by another copy
        // also counts as done.
        if (after && after->state != PrintoutState::printed && after->instead.empty() && !after->settled_by) ++left;
    }
    return left;
}

bool PrintoutOwner::reprint(std::int64_t id) {
    const std::optional<JournalPrintout> p = journal_.printout(id);
    if (!p) {
        emit("", {"❌ Printout " + std::to_string(id) + " is no longer in the journal."}, "error");
        return false;
    }
    // Something must have reached paper, from this row or from its failover copy. Otherwise a
    // reprint would stand beside a printout that is still owed.
    if (p->state != PrintoutState::printed && p->instead.empty()) {
        emit(p->order_id, {"❌ " + printout_title(*p) + " has not printed yet; use Retry now for it."}, "error");
        return false;
    }
    // The station's own printer, even for a copy printed elsewhere.
    std::string key = p->printer_key, station = p->station;
    if (p->copy_of)
        if (auto station_row = journal_.printout(p->copy_of)) key = station_row->printer_key;
    // A reprint is a new row that goes through submit like a bill. The journal keeps the printed
    // one, and that is what earns the new one its REPRINT mark.
    BillPlan plan;
    plan.order_id = p->order_id;
    plan.stamp = p->stamp;
    plan.stamp_utc = p->stamp_utc;
    plan.asked = true;
    PlannedPrintout planned;
    planned.what = p->what;
    // Undoes slot_of: 7 is the length of "ticket:". submit puts the prefix back, so the new row
    // gets the same slot.
    planned.dishes = p->slot.rfind("ticket:", 0) == 0 ? p->slot.substr(7) : std::string();
    planned.station = station;
    planned.printer_key = key;
    planned.body = p->bytes;
    planned.lines = p->lines;
    planned.contents = p->contents;
    plan.printouts.push_back(planned);
    const int before = printed_;
    const std::vector<std::int64_t> ids = submit(plan);
    // Outside a desk true means only that the reprint is recorded. At a desk the send is over, and
    // the count of printed rows has grown if it, or its failover copy, reached paper.
    if (options_.mode != Mode::desk) return true;
    (void)ids;
    return printed_ > before;
}

// The slot must match exactly here, unlike in contents_on_paper; an empty slot takes all of the
// order's printouts. Empty means that nothing has printed yet.
std::optional<UtcTime> PrintoutOwner::first_paper(const std::string& order_id, const std::string& slot) const {
    std::optional<UtcTime> first;
    for (const JournalPrintout& p : journal_.printouts_of(order_id))
        if (p.state == PrintoutState::printed && p.printed_at && (slot.empty() || p.slot == slot) &&
            (!first || *p.printed_at < *first))
            first = p.printed_at;
    return first;
}

std::vector<DownPrinter> PrintoutOwner::down_printers() const {
    std::vector<DownPrinter> out;
    std::lock_guard lk(mu_);
    for (const auto& [key, l] : lanes_)
        if (l.down) out.push_back({key_name(key), l.why, l.needs});
    return out;
}

bool PrintoutOwner::idle(const std::string& key) const {
    {
        std::lock_guard lk(mu_);
        // Uses find, so asking about an unknown printer does not make a lane for it.
        if (auto it = lanes_.find(key); it != lanes_.end() && (it->second.busy || it->second.handed)) return false;
    }
    const std::vector<std::string> queued = journal_.queued_printers();
    return std::find(queued.begin(), queued.end(), key) == queued.end();
}

// Takes in what a printer reports outside of a send. While a send is running or ready the report
// is ignored, as that send's own result will settle the lane's state.
void PrintoutOwner::printer_seen(const std::string& key, bool can_print, const std::string& why,
                                 const std::string& needs) {
    std::lock_guard lk(mu_);
    Lane& l = lane(key);
    if (l.busy || l.handed) return;
    if (!can_print) {
        const bool news = !l.down || needs != l.needs;
        l.down = true;
        l.known = true;
        l.why = why.empty() ? needs : why;
        l.needs = needs;
        // No wait is set and no failure counted: the next step may ask the printer at once, so one
        // that recovers quickly is not kept back by a long wait.
        l.probe_at = now_steady();
        if (news && hooks_.printer_state) hooks_.printer_state(key, true, l.why, needs);
        return;
    }
    if (!l.down) return;
    // With down cleared, the next step may send whatever is queued. No wake is given here, so a
    // sleeping lane notices at its next round or wake.
    l.down = false;
    l.failures = 0;
    l.why.clear();
    const std::string needed = std::move(l.needs);
    l.needs.clear();
    if (hooks_.printer_state) hooks_.printer_state(key, false, "", needed);
}

// Each printout is reported once for as long as it stays overdue. The record of what was said is
// not under mu_, so calls must not overlap.
void PrintoutOwner::say_overdue() {
    const AgentSettings s = settings();
    const UtcTime now = now_wall();
    std::vector<JournalPrintout> rows;
    try {
        rows = journal_.not_on_paper(now - std::chrono::duration_cast<std::chrono::microseconds>(s.overdue));
    } catch (const JournalError&) {
        return;  // a journal in trouble says so itself
    }
    std::set<std::int64_t> still;
    for (const JournalPrintout& row : rows) {
        still.insert(row.id);
        if (overdue_said_.count(row.id)) continue;
        const std::string printer = printer_of(row);
        std::string why;
        {
            // A printer that is down explains more than the row's own state, so it is asked about
            // first. The lock covers only this look, not the messages.
            std::lock_guard lk(mu_);
            if (auto it = lanes_.find(row.printer_key); it != lanes_.end() && it->second.down)
                why = down_words(printer, it->second.why, it->second.needs);
        }
        if (why.empty()) {
            switch (life_of(row)) {
            case Life::tries_over:
                why = "its tries on " + printer + " ended (" + row.last_error +
                      "); press Retry now on the Printouts tab once the printer is back";
                break;
            case Life::waiting: why = "it waits for its next try on " + printer; break;
            case Life::sending: why = printer + " has not finished it"; break;
            // What remains is mainly a pending row whose printer is not down, so it is behind
            // others in the queue.
            default: why = "it waits behind the printouts before it on " + printer; break;
            }
        }
        const UtcTime since = row.demand_at ? *row.demand_at : row.created.value_or(now);
        const std::string text = printout_title(row) + " is not on paper " +
                                 span_text(whole_seconds(now - since)) + " after its bill came in: " + why + ".";
        emit(row.order_id, {"⏰ " + text}, "warn");
        if (hooks_.notice) hooks_.notice("overdue", row.printer_key, text);
    }
    // Only what is still not on paper is remembered.
    for (auto it = overdue_said_.begin(); it != overdue_said_.end();)
        it = still.count(*it) ? std::next(it) : overdue_said_.erase(it);
    for (const JournalPrintout& row : rows) overdue_said_.insert(row.id);
}

void PrintoutOwner::prune_now() { journal_.prune(now_wall(), std::chrono::hours(24 * 14), std::chrono::hours(24 * 30)); }

}  // namespace mb
