/*
 * Builds the journal, the printout owner and the bill watch, joins them, and takes them down
 * again. Either open or attach has to come first, because both the owner and the watch work on the
 * journal it sets; connect then makes the watch that poll runs on. A polled bill goes through
 * handle, which plans it and gives it to the owner, and the outcome goes back to the watch. Two
 * sets remember which bills have been reported, so that repeated polls and checks do not repeat
 * their lines.
 */
#include "watcher/listening.hpp"

#include "core/activity_log.hpp"
#include "core/loose.hpp"
#include "watcher/dispatcher.hpp"
#include "watcher/print_state.hpp"
#include "watcher/printer_worker.hpp"

namespace mb {

namespace {
const char* const JOURNAL_AGAIN =
    " Bills settled while the agent was off are not printed automatically; reprint them if needed.";
}

Listening::Listening(ListeningParts parts) : parts_(std::move(parts)) {}

// The order matters: the owner's work is ended first, then the watch and the owner go, since both
// point into the journal. The lock goes last, so that no other listener can take it while this one
// still has the journal open.
Listening::~Listening() {
    stop();
    watch_.reset();
    owner_.reset();
    journal_.reset();
    lock_.reset();
}

void Listening::emit(const std::string& line, const std::string& level) const {
    if (parts_.emit) parts_.emit(line, level);
}

void Listening::make_owner() { owner_ = std::make_unique<PrintoutOwner>(*journal_, parts_.hooks, parts_.owner); }

void Listening::attach() {
    if (journal_) return;
    // Each SQLite connection to ":memory:" has its own empty database, so there is nothing to
    // attach to and open makes one.
    journal_ = parts_.journal.empty() ? Journal::open(":memory:", parts_.journal_options).journal
                                      : Journal::attach(parts_.journal, parts_.journal_options);
    if (parts_.opened) parts_.opened(*journal_);
    make_owner();
}

bool Listening::open() {
    if (parts_.journal.empty()) {
        journal_ = Journal::open(":memory:", parts_.journal_options).journal;
    } else {
        const std::filesystem::path& path = parts_.journal;
        // Moved rather than copied: a second reference left in parts_ would keep the lock held
        // after lock_ is reset.
        lock_ = std::move(parts_.lock);
        if (!lock_) {
            try {
                lock_ = lock_listener(path);
            } catch (const std::exception& e) {
                emit(std::string("❌ ") + e.what(), "error");
                return false;
            }
        }
        // A lock that was there before it was taken, beside no journal: a listener ran here, and its
        // journal is gone.
        const bool ran_here = lock_->found();
        try {
            Journal::Opening o = Journal::open(path, parts_.journal_options);
            journal_ = std::move(o.journal);
            // Damage is told before absence. A new journal with no earlier lock beside it is a
            // first start and gets no line.
            if (!o.damaged_as.empty())
                emit("⚠ The print journal was damaged (" + o.damage + "); it was kept as " + o.damaged_as +
                         " and a new one started." + JOURNAL_AGAIN,
                     "warn");
            else if (o.created && ran_here)
                emit("⚠ The print journal " + path.string() + " was not found (was it removed?); a new one was started." +
                         JOURNAL_AGAIN,
                     "warn");
        } catch (const std::exception& e) {
            emit(std::string("❌ Cannot listen: the print journal cannot be kept (") + e.what() +
                     "). Without it a bill could print twice or not at all; make the folder of the settings file "
                     "writable for this user, then start again.",
                 "error");
            return false;
        }
    }
    if (parts_.opened) parts_.opened(*journal_);
    if (!parts_.journal.empty() && !import_old_record()) return false;
    make_owner();
    // Printouts waiting from the last run print as soon as their printer is back, backend or not.
    try {
        // Comes before start(), so that no lane is sending while the rows of the last run are
        // settled.
        owner_->recover();
    } catch (const JournalError& e) {
        emit(std::string("❌ Cannot listen: ") + e.what(), "error");
        return false;
    }
    // A listener's lanes start: a thread per printer with work (a stepped owner is stepped by its caller).
    owner_->start();
    return true;
}

// False only when the journal refuses the rows, which ends the start. A missing or damaged record
// lets listening go on.
bool Listening::import_old_record() {
    std::error_code ec;
    // Earlier versions knew only this name.
    const std::filesystem::path old = parts_.journal.parent_path() / ".mealbrook_printer_state.json";
    // With `ec`, a failed look at the file counts as no record instead of throwing.
    if (!std::filesystem::exists(old, ec)) return true;
    if (auto last = PrintState::load(old)) {
        try {
            // All bills and the mark go in together or not at all; after a failure the old file
            // keeps its name and the next start reads it again.
            journal_->transaction([&] {
                // Without their times: the record's own newest bill is the mark, exactly as it was.
                const UtcTime now = utc_now();
                // A bill the journal already knows keeps its row, so importing the same record
                // twice changes nothing in it.
                for (const auto& [id, stamp] : last->orders())
                    if (!journal_->bill(id)) journal_->bill_handled(id, value_text(stamp), std::nullopt, now);
                if (last->newest()) journal_->set_mark(*last->newest());
            });
        } catch (const JournalError& e) {
            emit(std::string("❌ Cannot listen: ") + e.what(), "error");
            return false;
        }
        // Renamed only after the commit. If the rename fails, the next start imports once more.
        std::filesystem::rename(old, old.string() + ".imported", ec);
    } else {
        const std::string aside =
            old.string() + ".damaged-" + format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
        std::filesystem::rename(old, aside, ec);
        emit("⚠ The record of printed bills of an earlier version was damaged; it was kept as " + aside + "." +
                 JOURNAL_AGAIN,
             "warn");
    }
    return true;
}

void Listening::connect(UtcTime cutoff, BillSource& source) {
    auto watch = std::make_unique<BillWatch>(journal_.get(), parts_.emit, parts_.settings, parts_.watch);
    // The watch is installed only once begin has returned; when it throws, watch_ stays as it was.
    watch->begin(cutoff, &source);
    watch_ = std::move(watch);
}

// Shares its time with take_over: the later call sets it, while a judge given here stays in force.
void Listening::judge_before(UtcTime at, std::function<void(BillPlan&)> judge) {
    other_printed_until_ = at;
    judge_ = std::move(judge);
}

void Listening::take_over(UtcTime since, UtcTime at) {
    other_printed_until_ = at;
    journal_->transaction([&] {
        const std::optional<UtcTime> mark = journal_->mark();
        // The mark only moves forward: with `since` at 10:00, a mark of 09:00 becomes 10:00 and
        // one of 11:00 stays.
        if (!mark || *mark < since) journal_->set_mark(since);
        journal_->set_listened();
    });
}

BillOutcome Listening::handle(Json& order, std::optional<UtcTime> taken_on, std::optional<UtcTime> mark) {
    const std::string id = id_text(field(order, "id"));
    // Handed to hand_over as a callable, not as a finished plan. The bound is strict: with 12:00
    // set, a bill stamped 11:59 is judged or marked, one stamped 12:00 is not, nor is one without
    // a readable stamp.
    auto plan = [&] {
        BillPlan p = parts_.plan(order);
        if (other_printed_until_ && p.stamp_utc && *p.stamp_utc < *other_printed_until_) {
            if (judge_) judge_(p);
            else p.maybe_elsewhere = other_printed_until_;
        }
        return p;
    };
    // A bill that waits for the journal is said once, not at each try.
    outcome_ = hand_over(
        id, plan, *owner_, taken_on, mark,
        [this](const std::string& line, const std::string& level) { emit(line, level); }, waits_said_.count(id) > 0);
    // A bill handed back for another reason keeps its entry; any other outcome clears it, so a
    // later wait is reported again.
    if (outcome_.journal) waits_said_.insert(id);
    else if (outcome_.kind != BillOutcome::handed_back) waits_said_.erase(id);
    return outcome_;
}

// Needs connect first, as watch_ is used unchecked. An empty `stopping` never cuts the poll short.
void Listening::poll(BillSource& source, const std::function<bool()>& stopping) {
    watch_->poll(source, [&](TakenBill& bill) -> BillOutcome {
        // Stopping starts no new order: this one is taken at the next start.
        if (stopping && stopping()) return {BillOutcome::cut_by_stop, ""};
        return handle(bill.row, bill.taken_on, bill.mark);
    });
}

void Listening::say_overdue(std::optional<UtcTime> down, UtcTime now) {
    if (owner_) owner_->say_overdue();
    if (!watch_) return;
    const AgentSettings s = parts_.settings();
    std::set<std::string> still;
    for (const BillWatch::HeldBill& b : watch_->held_back()) {
        // A bill held for exactly the limit counts as overdue: at a limit of 120 seconds, 119 is
        // passed over and 120 is reported.
        if (now - b.taken_on < std::chrono::duration_cast<std::chrono::microseconds>(s.overdue)) continue;
        // The stamp is part of the key, so the same order billed anew gets its own line.
        const std::string key = b.id + "\n" + b.stamp;
        still.insert(key);
        if (overdue_said_.count(key)) continue;
        const std::string why = outside_text(b.why, 200);
        const std::string cause =
            b.journal ? "its printouts cannot be recorded in the print journal (" + why + ")"
            : down    ? "the Mealbrook backend is not answering since " + format_local_time(*down, "%H:%M") + " (" + why + ")"
                      : "its reads from the Mealbrook backend failed (" + why + "); they are tried again";
        const std::string text = "Order #" + b.id + " is not on paper " +
                                 span_text(std::chrono::duration_cast<std::chrono::seconds>(now - b.taken_on)) +
                                 " after its bill came in: " + cause + ".";
        emit("⏰ " + text, "warn");
        if (parts_.notice) parts_.notice("overdue", text);
    }
    // Replacing the set drops bills no longer held back, so it cannot grow without end, and one
    // that becomes overdue again is reported again.
    overdue_said_ = std::move(still);
}

void Listening::stop() {
    if (stopped_) return;
    // Set before the owner is stopped, so the destructor's call after an explicit stop does
    // nothing.
    stopped_ = true;
    if (owner_) {
        const std::vector<std::string> cut = owner_->stop();
        if (parts_.owner.mode != PrintoutOwner::Mode::desk)
            for (const std::string& id : cut)
                emit("⏸ Order #" + id +
                         ": the agent stopped before all its printouts went out; the rest print at the next start.",
                     "warn");
    }
}

}  // namespace mb
