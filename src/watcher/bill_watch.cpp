#include "watcher/bill_watch.hpp"

#include <algorithm>

#include "core/loose.hpp"
#include "core/platform.hpp"

namespace mb {

namespace {

std::optional<Timestamp> stamp_time(const Json& stamp) {
    if (!is_filled(stamp)) return std::nullopt;
    const std::string text = value_text(stamp);
    if (text.empty()) return std::nullopt;
    return parse_iso8601(text);
}

template <class D>
std::chrono::milliseconds ms(D d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

BillWatch::BillWatch(Journal* journal, Emit emit, std::function<AgentSettings()> settings, Options options)
    : journal_(journal), emit_(std::move(emit)), settings_(std::move(settings)), options_(std::move(options)) {
    if (options_.waits.empty()) options_.waits = {std::chrono::seconds(5)};
}

Steady BillWatch::now_steady() const { return options_.clock ? options_.clock->steady() : real_clock_.steady(); }
UtcTime BillWatch::now_wall() const { return options_.clock ? options_.clock->wall() : real_clock_.wall(); }

bool BillWatch::after_start(UtcTime at, const std::string& id) const {
    return at >= cutoff_ || (newest_at_start_ && std::make_pair(at, id) > *newest_at_start_);
}

void BillWatch::begin(UtcTime cutoff, BillSource* source) {
    cutoff_ = cutoff;
    if (source)
        for (const Json& row : source->newest(1))
            if (const auto ts = stamp_time(field(row, "bill_printed_at")))
                newest_at_start_ = std::make_pair(ts->utc(), id_text(field(row, "id")));
    if (!journal_) return;
    // A journal that a listener has used says so; one only the terminal or the window made does not.
    mark_at_start_ = journal_->mark();
    history_ = journal_->listened();
    if (const auto last = journal_->alive()) back_soon_ = now_wall() - *last < settings_().catch_up;
    const Steady now = now_steady();
    const UtcTime wall = now_wall();
    for (const JournalBill& b : journal_->pending_bills()) {
        unfinished_.insert(b.order_id);
        if (b.tries == 0) continue;
        // Tries go on where they stopped, read on this run's clock and bounded, whatever the wall clock did.
        Tries t;
        t.stamp = b.stamp;
        t.failures = b.tries;
        // A wall clock set back reads as no time spent; one set forward as time spent, as a long absence would.
        t.first = now - (b.first_failure ? std::max(ms(wall - *b.first_failure), ms(std::chrono::seconds(0)))
                                         : ms(std::chrono::seconds(0)));
        // A start is a try of its own, at once (whoever restarted may have mended what failed): nothing of the
        // bill was recorded, so trying now cannot print it twice.
        t.next = now;
        tries_[b.order_id] = t;
    }
    // A first start prints nothing from before it; the newest bill it found is the mark of the next
    // restart, on the stamps' own clock (a till whose clock is behind keeps its bills after it).
    if (!history_) {
        journal_->transaction([&] {
            journal_->set_listened();
            if (newest_at_start_) journal_->set_mark(std::min(newest_at_start_->first, cutoff));
        });
    }
}

std::optional<Json> BillWatch::seen(const std::string& id) const {
    auto it = seen_.find(id);
    return it == seen_.end() ? std::nullopt : std::optional<Json>(it->second);
}

bool BillWatch::could_print(const std::string& id, const Json& stamp) const {
    if (!is_filled(stamp)) return false;
    // An announcement's stamp may be written otherwise than the poll writes it: only a bill of this run
    // (at or after the cut-off) is worth reads before the poll says it prints.
    const auto at = stamp_time(stamp);
    if (!at || at->utc() < cutoff_) return false;
    auto it = seen_.find(id);
    if (it != seen_.end() && it->second == stamp) return false;
    return !(journal_ && journal_->done(id, value_text(stamp)));
}

void BillWatch::poll(BillSource& source, const std::function<BillOutcome(TakenBill&)>& handle) {
    present_ = source.present();
    if (!caught_up_) {
        // A fault here is met again at the next poll; the bills too old counted so far stay counted (they are
        // remembered as seen, and not met again).
        catch_up(source, handle);
        caught_up_ = true;
        if (too_old_ > 0)
            emit_("⏭ Not printed: " + std::to_string(too_old_) + " bill(s) settled while the agent was off, more than " +
                      std::to_string(settings_().catch_up.count()) + " min before this start (catch_up_minutes).",
                  "warn");
        too_old_ = 0;
    }
    std::vector<Json> rows = source.newest(options_.poll_rows);
    present_ = source.present();
    // Every row of a full poll is new: more may be behind them, which the next poll would not read either.
    // They are paged in first, from where the agent is (the mark, or its start), so all go in bill order.
    if (static_cast<int>(rows.size()) >= options_.poll_rows) {
        std::optional<UtcTime> from = journal_ ? journal_->mark() : std::nullopt;
        if (!from) from = cutoff_;
        const auto oldest = stamp_time(field(rows.back(), "bill_printed_at"));
        const auto seen_oldest = seen_.find(id_text(field(rows.back(), "id")));
        const bool unseen = seen_oldest == seen_.end() || seen_oldest->second != field(rows.back(), "bill_printed_at");
        if (oldest && unseen && oldest->utc() > *from)
            page_since(source, iso8601_utc(*from), baseline_ ? Phase::page : Phase::start, handle);
    }
    std::set<std::string> met;
    const Phase phase = baseline_ ? Phase::poll : Phase::start;
    // Oldest first: each printer's queue is in bill order, and the mark only moves over what is through.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        met.insert(id_text(field(*it, "id")));
        consider(source, *it, phase, handle);
    }
    baseline_ = true;
    // What the next poll can tell apart: below the oldest row of a full poll lie bills it did not see.
    floor_.reset();
    if (static_cast<int>(rows.size()) >= options_.poll_rows)
        if (const auto ts = stamp_time(field(rows.back(), "bill_printed_at"))) floor_ = ts->utc();
    // A bill waiting for another try that newer bills pushed out of the poll's rows.
    const Steady now = now_steady();
    for (const auto& [id, t] : std::map<std::string, Tries>(tries_)) {
        if (met.count(id) || now < t.next) continue;
        for (Json& row : source.bill(id)) consider(source, row, Phase::poll, handle);
    }
    // What the start went through: the bills too old to print kept as given up (so the next start does not
    // count them again), and the mark moved over it all, in one transaction, only now that it is through.
    if (journal_ && (!too_old_bills_.empty() || start_mark_)) {
        const std::string why = "settled while the agent was off, more than " +
                                std::to_string(settings_().catch_up.count()) + " min before its start";
        try {
            journal_->transaction([&] {
                for (const auto& [id, stamp] : too_old_bills_) {
                    // With its stamp, from which the tidy-up counts when this computer's clock runs ahead.
                    const auto at = parse_iso8601(stamp);
                    journal_->bill_pending(id, stamp, at ? std::optional<UtcTime>(at->utc()) : std::nullopt, now_wall());
                    journal_->bill_given_up(id, why);
                }
                if (start_mark_) journal_->set_mark(*start_mark_);
            });
            too_old_bills_.clear();
            start_mark_.reset();
        } catch (const JournalError&) {
        }
    }
    if (journal_) {
        try {
            journal_->set_alive(now_wall());
        } catch (const JournalError&) {
        }
    }
}

void BillWatch::catch_up(BillSource& source, const std::function<BillOutcome(TakenBill&)>& handle) {
    // The bills the last run left unfinished, whatever their age.
    for (const std::string& id : std::set<std::string>(unfinished_)) {
        std::vector<Json> rows = source.bill(id);
        if (rows.empty()) {
            unfinished_.erase(id);
            continue;
        }
        consider(source, rows.front(), Phase::start, handle);
    }
    if (history_) page_since(source, mark_at_start_ ? iso8601_utc(*mark_at_start_) : std::string(), Phase::start, handle);
}

void BillWatch::page_since(BillSource& source, const std::string& from, Phase phase,
                           const std::function<BillOutcome(TakenBill&)>& handle) {
    // A page at a time in (stamp, id) order, so bills that share a stamp are neither read twice nor skipped.
    std::string stamp = from, id;
    for (int page = 0; page < 10000; ++page) {
        std::vector<Json> rows = source.after(stamp, id, options_.page);
        for (Json& row : rows) {
            consider(source, row, phase, handle);
            stamp = value_text(field(row, "bill_printed_at"));
            id = id_text(field(row, "id"));
        }
        if (static_cast<int>(rows.size()) < options_.page || id.empty()) return;
    }
}

void BillWatch::consider(BillSource&, Json& row, Phase phase, const std::function<BillOutcome(TakenBill&)>& handle) {
    const std::string id = id_text(field(row, "id"));
    const Json stamp_json = field(row, "bill_printed_at");
    if (id.empty() || !is_filled(stamp_json)) return;
    auto it = seen_.find(id);
    if (it != seen_.end() && it->second == stamp_json) return;
    const bool is_new = it == seen_.end();
    const std::optional<Json> before = is_new ? std::nullopt : std::optional<Json>(it->second);
    const std::string stamp = value_text(stamp_json);
    const auto ts = stamp_time(stamp_json);
    auto remember = [&] { seen_[id] = stamp_json; };
    auto forget = [&] {
        if (before) seen_[id] = *before;
        else seen_.erase(id);
    };
    if (journal_ && journal_->done(id, stamp)) {
        remember();  // handled already, in this run or an earlier one
        return;
    }
    // A bill waiting for its next try after a passing fault: a later poll takes it.
    if (auto t = tries_.find(id); t != tries_.end() && t->second.stamp == stamp && now_steady() < t->second.next) return;
    std::optional<JournalBill> left;
    if (journal_ && is_new) left = journal_->bill(id);
    // A bill pending in the journal (left by the last run, or handed back in this one) is finished
    // whatever its stamp: its tries, not the mark, decide when.
    const bool finishing = left && left->state == BillState::pending && left->stamp == stamp;
    if (finishing) {
        if (unfinished_.erase(id))
            emit_("⏮ Order #" + id + ": its printing was not finished when the agent stopped; finishing it now.", "info");
    } else if (is_new && ts) {
        const UtcTime at = ts->utc();
        bool take = after_start(at, id);
        // After the first poll a bill met for the first time was settled since, whatever its till's or the
        // backend's clock says (hours off): unless it is older than the oldest of a full poll before, where
        // a bill another one made way for (its bill taken back) would surface, or older than a day.
        if (!take && phase != Phase::start && (!floor_ || at >= *floor_) && at >= cutoff_ - std::chrono::hours(24))
            take = true;
        // At the mark itself too: bills that share its stamp and were not handled are not through.
        if (!take && phase == Phase::start && history_ && (!mark_at_start_ || at >= *mark_at_start_)) {
            // Settled while the agent was off: printed when that was short, or when the bill is recent.
            if (back_soon_ || at >= cutoff_ - settings_().catch_up) {
                // In this computer's time, as every other line says a time.
                emit_("⏮ Order #" + id + ": settled at " + format_local_time(at, "%Y-%m-%d %H:%M") +
                          " while the agent was off; printing it now.",
                      "info");
                take = true;
            } else {
                ++too_old_;
                too_old_bills_.emplace_back(id, stamp);
            }
        }
        if (!take) {
            remember();
            if (!ts->offset)
                emit_("⚠ Order #" + id + ": bill time \"" + stamp +
                          "\" has no UTC offset; read as UTC it is before this start, so it was not printed.",
                      "warn");
            return;
        }
    }
    remember();
    const std::string key = id + "\n" + stamp;
    UtcTime taken_on = now_wall();
    if (left && left->stamp == stamp && left->taken_on) taken_on = *left->taken_on;
    else if (auto f = first_seen_.find(key); f != first_seen_.end()) taken_on = f->second;
    first_seen_[key] = taken_on;
    // Never past the present, as the backend's Date and this computer's clock tell it: a till ahead
    // moves it no further than either, so a bill settled later is still after it.
    std::optional<UtcTime> mark;
    if (ts) mark = std::min(present_ ? std::min(ts->utc(), *present_) : ts->utc(), now_wall());
    // At the start the mark waits for the whole catch-up: a bill too old to print, not yet kept as such,
    // must not fall behind it.
    if (phase == Phase::start && mark) {
        start_mark_ = start_mark_ ? std::max(*start_mark_, *mark) : *mark;
        mark.reset();
    }
    TakenBill bill{row, id, stamp, ts ? std::optional(ts->utc()) : std::nullopt, taken_on, mark};
    const BillOutcome o = handle(bill);
    switch (o.kind) {
    case BillOutcome::recorded:
    case BillOutcome::failed:
        tries_.erase(id);
        unfinished_.erase(id);
        first_seen_.erase(key);
        break;
    case BillOutcome::handed_back:
        forget();
        handed_back(id, stamp, bill.stamp_utc, o);
        if (auto t = tries_.find(id); t == tries_.end()) {
            remember();  // given up
            first_seen_.erase(key);
        }
        break;
    case BillOutcome::cut_by_stop:
        forget();
        break;
    }
    if (o.kind == BillOutcome::failed && journal_) {
        try {
            journal_->transaction([&] {
                journal_->bill_pending(id, stamp, bill.stamp_utc, taken_on);
                journal_->bill_given_up(id, o.why);
            });
        } catch (const JournalError&) {
        }
    }
}

void BillWatch::handed_back(const std::string& id, const std::string& stamp, std::optional<UtcTime> stamp_utc,
                            const BillOutcome& o) {
    const Steady now = now_steady();
    const UtcTime wall = now_wall();
    Tries& t = tries_[id];
    if (o.journal) {
        // The journal, not the backend: due again at the next poll, as often as it takes, and nothing is
        // written to a journal that cannot be written.
        if (t.stamp != stamp) t = Tries{stamp, 0, now, now};
        t.next = now;
        t.why = o.why;
        t.journal = true;
        return;
    }
    if (t.stamp != stamp || t.failures == 0) {
        t = Tries{stamp, 0, now, now};
        // The tries of an earlier run go on where they stopped.
        if (journal_) {
            try {
                if (auto b = journal_->bill(id); b && b->stamp == stamp && b->first_failure) {
                    t.first = now - std::max(ms(wall - *b->first_failure), ms(std::chrono::seconds(0)));
                    t.failures = b->tries;
                }
            } catch (const JournalError&) {
            }
        }
    }
    ++t.failures;
    t.why = o.why;
    t.journal = false;
    if (now - t.first < options_.give_up_after) {
        // Nothing was printed, so trying again cannot print twice. Tries are spaced in time, so a blip
        // met by quick polls does not use them all up.
        const auto wait = options_.waits[std::min<std::size_t>(t.failures - 1, options_.waits.size() - 1)];
        t.next = now + wait;
        if (journal_) {
            const auto key = id + "\n" + stamp;
            const UtcTime taken_on = first_seen_.count(key) ? first_seen_[key] : wall;
            try {
                journal_->transaction([&] {
                    journal_->bill_pending(id, stamp, stamp_utc, taken_on);
                    journal_->bill_retry(id, o.why, wall, wall + std::chrono::duration_cast<std::chrono::microseconds>(wait));
                });
            } catch (const JournalError&) {
                // Kept in memory: it is tried again in this run all the same.
            }
        }
        return;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(now - t.first).count();
    const std::string over = spent < 120 ? std::to_string(spent) + " s" : std::to_string(spent / 60) + " min";
    emit_("⚠ Order #" + id + ": gave up after " + std::to_string(t.failures) + " tries over " + over +
              "; it prints again only when its bill is sent again.",
          "warn");
    if (journal_) {
        try {
            journal_->transaction([&] {
                journal_->bill_pending(id, stamp, stamp_utc, wall);
                journal_->bill_given_up(id, o.why);
            });
        } catch (const JournalError&) {
        }
    }
    tries_.erase(id);
}

std::vector<BillWatch::HeldBill> BillWatch::held_back() const {
    std::vector<HeldBill> out;
    for (const auto& [id, t] : tries_) {
        const auto f = first_seen_.find(id + "\n" + t.stamp);
        if (f == first_seen_.end()) continue;
        out.push_back({id, t.stamp, f->second, t.why, t.journal});
    }
    return out;
}

}  // namespace mb
