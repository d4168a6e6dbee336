#include "watcher/printer_worker.hpp"

#include "backend/backend_address.hpp"

#include <cmath>
#include <thread>

#include "core/loose.hpp"
#include "core/platform.hpp"
#include "printers/connection.hpp"
#include "printers/transport.hpp"
#include "watcher/print_state.hpp"
#include "render/receipt.hpp"
#include "backend/lookups.hpp"

namespace mb {

// ---- StopEvent ----

void StopEvent::set() {
    {
        std::lock_guard lk(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::is_set() const {
    std::lock_guard lk(mu_);
    return set_;
}

bool StopEvent::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
}

void StopEvent::wake() {
    {
        std::lock_guard lk(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::wait_or_wake(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return set_ || woken_; });
    woken_ = false;
    return set_;
}

// ---- PrinterWorker ----

std::shared_ptr<PrinterWorker> PrinterWorker::create(std::shared_ptr<Settings> cfg, std::shared_ptr<LogQueue> log,
                                                     const std::vector<DiscoveredPrinter>& discovered,
                                                     WorkerOptions options) {
    return std::shared_ptr<PrinterWorker>(new PrinterWorker(std::move(cfg), std::move(log), discovered, options));
}

PrinterWorker::PrinterWorker(std::shared_ptr<Settings> cfg, std::shared_ptr<LogQueue> log,
                             const std::vector<DiscoveredPrinter>& discovered, WorkerOptions options)
    : cfg_(std::move(cfg)), log_(std::move(log)), options_(options) {
    for (const auto& p : discovered) discovered_[p.key] = p;
    LogoCache::Options logos;
    // Beside the journal, which is beside the settings.
    if (!options_.state_path.empty()) logos.dir = options_.state_path.parent_path() / ".mealbrook_printer_logos";
    logos.revalidate_after = options_.logo_revalidate_after;
    logos_ = std::make_unique<LogoCache>(logos);
}

void PrinterWorker::start() {
    {
        // Started at most once: a second thread would share this worker's connection and state.
        std::lock_guard lk(state_mu_);
        if (started_) return;
        started_ = true;
        alive_ = true;
    }
    std::thread([self = shared_from_this()] {
        try {
            self->run();
        } catch (const std::exception& e) {
            self->emit(std::string("❌ Watcher stopped: ") + e.what(), "error");
        } catch (...) {
            self->emit("❌ Watcher stopped after an unknown error", "error");
        }
        {
            std::lock_guard lk(self->state_mu_);
            self->alive_ = false;
        }
        self->ended_cv_.notify_all();
    }).detach();
}

void PrinterWorker::stop() {
    stop_event_.set();
    retry_signal_.set();
}

bool PrinterWorker::is_alive() const {
    std::lock_guard lk(state_mu_);
    return alive_;
}

bool PrinterWorker::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lk(state_mu_);
    return ended_cv_.wait_for(lk, timeout, [&] { return !alive_; });
}

std::optional<UtcTime> PrinterWorker::started_at() const {
    std::lock_guard lk(state_mu_);
    return started_at_;
}

void PrinterWorker::emit(const std::string& message, const std::string& level) {
    for (const std::string& part : message_lines(message)) {
        std::string line = activity_line(part);
        if (log_) log_->put({level, line});
        append_log_file(line);
    }
}

void PrinterWorker::emit_block(const std::vector<std::string>& messages, const std::string& level) {
    for (const auto& m : messages) emit(m, level);
}

std::optional<Timestamp> PrinterWorker::_parse_ts(const Json& value) {
    if (!is_filled(value)) return std::nullopt;
    std::string text = value_text(value);
    if (text.empty()) return std::nullopt;
    return parse_iso8601(text);
}

std::string PrinterWorker::agent_id() const {
    const Json v = cfg_->get("storefront_id");
    return v.is_null() ? std::string() : trim(value_text(v));
}

Target PrinterWorker::_resolve_target(BackendClient& sb) {
    const std::string id = agent_id();
    if (id.empty()) throw std::runtime_error("Missing Printer Agent ID. Use Vendor ID or Storefront ID.");

    // The row's name, or its id when it has none.
    auto label = [](const Json& row, const char* key) {
        std::string name = filled_text(row, key);
        return name.empty() ? id_text(field(row, "id")) : name;
    };
    auto stores = sb.table("storefronts").select("id,name,vendor_id").eq("id", id).limit(1).execute();
    if (!stores.empty()) {
        const Json& r = stores.front();
        return Target{"storefront", id, id_text(field(r, "id")), id_text(field(r, "vendor_id")), label(r, "name")};
    }
    auto vendors = sb.table("vendors").select("id,business_name").eq("id", id).limit(1).execute();
    if (!vendors.empty()) {
        const Json& r = vendors.front();
        return Target{"vendor", id, std::nullopt, id_text(field(r, "id")), label(r, "business_name")};
    }
    throw std::runtime_error("Printer Agent ID not found: " + id);
}

VendorBundle PrinterWorker::_fetch_vendor_bundle(BackendClient& sb, const std::string& vendor_id) {
    return fetch_vendor_bundle(sb, vendor_id);
}

std::optional<std::string> PrinterWorker::_resolve_staff_name(BackendClient& sb, const std::string& vendor_id,
                                                              const Json& staff_id) {
    return resolve_staff_name(sb, vendor_id, staff_id);
}

Json& PrinterWorker::_enrich_order_people(BackendClient& sb, Json& order) { return enrich_order_people(sb, order); }

RoutingMaps PrinterWorker::_fetch_routing_maps(BackendClient& sb, const std::string& vendor_id) {
    return fetch_routing_maps(sb, vendor_id, [this](const std::string& m) { emit(m, "warn"); });
}

namespace {
// The target's billed orders: every query of the watcher starts here.
TableQuery target_orders(BackendClient& sb, const Target& target) {
    auto q = sb.table("orders").select("*").not_null("bill_printed_at");
    if (target.kind == "storefront")
        q.eq("storefront_id", target.storefront_id.value_or(""));
    else
        q.eq("vendor_id", target.vendor_id);
    return q;
}

// The poll: the newest bills first.
TableQuery poll_query(BackendClient& sb, const Target& target) {
    auto q = target_orders(sb, target);
    q.order("bill_printed_at", true).limit(20);
    return q;
}
}  // namespace

std::vector<Json> PrinterWorker::_orders_query(BackendClient& sb, const Target& target) {
    return poll_query(sb, target).execute();
}

void PrinterWorker::announce(const Json& record) {
    if (!options_.early_reads || !record.is_object() || !is_filled(field(record, "bill_printed_at"))) return;
    std::lock_guard lk(announced_mu_);
    // A flood of announcements between two polls is read as its newest few.
    if (announced_.size() >= 20) announced_.erase(announced_.begin());
    announced_.push_back(record);
}

void PrinterWorker::read_announced_early() {
    std::vector<Json> records;
    {
        std::lock_guard lk(announced_mu_);
        records.swap(announced_);
    }
    if (records.empty() || !sb_ || !target_) return;
    // The newest announcement of each order; an order handled at that stamp needs nothing.
    std::map<std::string, Json> latest;
    for (Json& r : records)
        if (std::string id = id_text(field(r, "id")); !id.empty()) latest[id] = std::move(r);
    std::vector<std::string> paths;
    for (const auto& [id, r] : latest) {
        if (auto it = seen_.find(id); it != seen_.end() && it->second == field(r, "bill_printed_at")) continue;
        std::string vendor_id = id_text(field(r, "vendor_id"));
        if (vendor_id.empty()) vendor_id = target_->vendor_id;
        for (std::string& p : order_read_paths(*sb_, r, vendor_id)) paths.push_back(std::move(p));
    }
    if (paths.empty()) return;
    // The poll goes with them, in the same round trip; it alone decides what prints.
    paths.insert(paths.begin(), poll_query(*sb_, *target_).path_and_query());
    sb_->prefetch(paths);
}

void PrinterWorker::_send_bytes_to(const std::string& printer_key, std::string_view data) {
    send_bytes_to(discovered_, *cfg_, printer_key, data);
}

void PrinterWorker::_send_via_manual(std::string_view data) { send_via_manual(*cfg_, data); }

long long PrinterWorker::next_wait_seconds() {
    const Json v = cfg_->get("poll_seconds");
    // A number is cut to its whole part; text must be a whole number.
    std::int64_t n = -1;
    if (v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0)
        n = static_cast<std::int64_t>(std::min(v.get<double>(), double(INT32_MAX)));
    else if (v.is_string() && !parse_whole_text(v.get<std::string>(), n))
        n = -1;
    if (n >= 0) return n;
    const std::string shown = value_text(v);
    if (warned_poll_values_.insert(v.dump()).second)
        emit("⚠ Poll interval \"" + shown + "\" is not a whole number of seconds (0 or more); polling every 5s.",
             "warn");
    return 5;
}

std::shared_ptr<FileLock> lock_listener(const std::filesystem::path& journal) {
    long holder = 0;
    std::unique_ptr<FileLock> lock;
    try {
        lock = FileLock::try_lock(journal.string() + ".lock", holder);
    } catch (const std::exception&) {
        return nullptr;  // a folder that cannot hold the lock cannot hold the journal either; that is said later
    }
    if (!lock)
        throw AlreadyListening("Another Mealbrook Printer Agent is already listening with these settings" +
                               (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                               ". Stop it first.");
    return lock;
}

void PrinterWorker::journal_do(const std::function<void(Journal&)>& fn) {
    if (!journal_) return;
    try {
        fn(*journal_);
    } catch (const std::exception& e) {
        if (!journal_warned_)
            emit(std::string("⚠ Cannot keep the printed-bills record (") + e.what() +
                     "); bills settled during a restart may not print.",
                 "warn");
        journal_warned_ = true;
    }
}

bool PrinterWorker::open_journal() {
    const std::filesystem::path& path = options_.state_path;
    lock_ = options_.listener_lock;
    if (!lock_) {
        try {
            lock_ = lock_listener(path);
        } catch (const AlreadyListening& e) {
            emit(std::string("❌ ") + e.what(), "error");
            return false;
        }
    }
    try {
        Journal::Opening o = Journal::open(path);
        journal_ = std::move(o.journal);
        history_ = !o.created && o.damaged_as.empty();
        if (!o.damaged_as.empty())
            emit("⚠ The print journal was damaged (" + o.damage + "); it was kept as " + o.damaged_as +
                     " and a new one started. Bills settled while the agent was off are not printed automatically; "
                     "reprint them if needed.",
                 "warn");
    } catch (const std::exception& e) {
        emit(std::string("⚠ Cannot keep the printed-bills record (") + e.what() +
                 "); bills settled during a restart may not print.",
             "warn");
        journal_warned_ = true;
        return true;
    }
    // The record of earlier versions, read once and kept aside.
    const std::filesystem::path old = path.parent_path() / ".mealbrook_printer_state.json";
    std::error_code ec;
    if (std::filesystem::exists(old, ec)) {
        if (auto last = PrintState::load(old)) {
            journal_do([&](Journal& j) {
                // Without their times: the record's own newest bill is the mark, exactly as it was.
                for (const auto& [id, stamp] : last->orders())
                    if (!j.bill(id)) j.bill_handled(id, value_text(stamp), std::nullopt);
                if (last->newest()) j.set_mark(*last->newest());
            });
            history_ = true;
        }
        std::filesystem::rename(old, old.string() + ".imported", ec);
    }
    journal_do([&](Journal& j) {
        mark_at_start_ = j.mark();
        for (const auto& b : j.pending_bills()) unfinished_.insert(b.order_id);
        // A printout cut off while it was being tried again, its bill long finished: it waits once more,
        // under a banner that says it may have printed already.
        for (const JournalPrintout& p : j.printouts(PrintoutState::sending)) {
            if (unfinished_.count(p.order_id)) continue;  // finished with its bill, which marks it the same way
            const std::string when = format_local_time(p.sending_at.value_or(utc_now()), "%H:%M");
            j.printout_requeue(p.id, reprint_question_banner(when) + p.bytes, utc_now());
        }
        j.forget_older_than(utc_now(), std::chrono::hours(24 * 14));
    });
    return true;
}

void PrinterWorker::consider(Json& row, UtcTime cutoff, int width_chars, std::size_t& too_old) {
    const std::string id = id_text(field(row, "id"));
    const Json stamp = field(row, "bill_printed_at");
    if (!is_filled(stamp)) return;
    auto it = seen_.find(id);
    if (it != seen_.end() && it->second == stamp) return;
    const bool is_new = it == seen_.end();
    const std::optional<Json> before = is_new ? std::nullopt : std::optional<Json>(it->second);
    seen_[id] = stamp;
    const std::string stamp_text = value_text(stamp);
    const auto ts = _parse_ts(stamp);
    const std::optional<UtcTime> at = ts ? std::optional(ts->utc()) : std::nullopt;
    bool done = false;
    journal_do([&](Journal& j) { done = j.done(id, stamp_text); });
    if (done) return;  // handled already, in this run or an earlier one
    // A bill pending in the journal (left by the last run, or handed back in this one) is finished
    // whatever its stamp: its tries, not the mark, decide when.
    std::optional<JournalBill> left;
    if (is_new) journal_do([&](Journal& j) { left = j.bill(id); });
    if (left && left->state == BillState::pending && left->stamp == stamp_text) {
        if (unfinished_.erase(id))
            emit("⏮ Order #" + id + ": its printing was not finished when the agent stopped; finishing it now.",
                 "info");
    } else if (is_new && ts && ts->utc() < cutoff && !catches_up(id, stamp, *ts, cutoff, too_old)) {
        if (!ts->offset)
            emit("⚠ Order #" + id + ": bill time \"" + value_text(stamp) +
                     "\" has no UTC offset; read as UTC it is before this start, so it was not printed.",
                 "warn");
        return;
    }
    auto forget = [&] {
        if (before)
            seen_[id] = *before;
        else
            seen_.erase(id);
    };
    // A bill waiting for its next try after a passing fault: a later poll takes it.
    if (auto a = attempts_.find(id); a != attempts_.end() && a->second.stamp == stamp_text &&
                                     utc_now() < a->second.next_try) {
        forget();
        return;
    }
    journal_do([&](Journal& j) { j.bill_pending(id, stamp_text, at); });
    // Stopping starts no new order: this one waits in the journal for the next start.
    if (stop_event_.is_set()) {
        forget();
        return;
    }
    _handle_order(row, width_chars);
    if (cut_by_stop_) {
        cut_by_stop_ = false;
        hand_back_.erase(id);
        given_up_.erase(id);
        forget();
        emit("⏸ Order #" + id + ": the agent stopped before all its printouts went out; the rest print at the next start.",
             "warn");
    } else if (hand_back_.erase(id)) {
        forget();
    } else if (!given_up_.erase(id)) {
        journal_do([&](Journal& j) { j.bill_handled(id, stamp_text, at); });
        if (at && (!handled_newest_ || *at > *handled_newest_)) handled_newest_ = at;
    }
}

void PrinterWorker::catch_up(int width_chars, std::size_t& too_old) {
    const UtcTime cutoff = *started_at();
    // The bills the last run left unfinished, whatever their age.
    for (const std::string& id : std::set<std::string>(unfinished_)) {
        auto rows = target_orders(*sb_, *target_).eq("id", id).limit(1).execute();
        if (rows.empty()) {
            unfinished_.erase(id);
            continue;
        }
        consider(rows.front(), cutoff, width_chars, too_old);
    }
    if (history_ && mark_at_start_) page_since(*mark_at_start_, width_chars, too_old);
    advance_mark();
}

void PrinterWorker::page_since(UtcTime mark, int width_chars, std::size_t& too_old) {
    const UtcTime cutoff = *started_at();
    // Every bill since `mark`, in bill order and a page at a time: a long absence, or a rush between
    // two polls, can leave more than one poll's worth.
    constexpr int PAGE = 100;
    std::string from = iso8601_utc(mark);
    std::set<std::string> met;
    for (int page = 0; page < 100 && !stop_event_.is_set(); ++page) {
        auto rows = target_orders(*sb_, *target_).gte("bill_printed_at", from).order("bill_printed_at").limit(PAGE).execute();
        bool fresh = false;
        for (auto& row : rows) {
            const std::string id = id_text(field(row, "id"));
            if (!met.insert(id + "\n" + value_text(field(row, "bill_printed_at"))).second) continue;
            fresh = true;
            consider(row, cutoff, width_chars, too_old);
            from = value_text(field(row, "bill_printed_at"));
        }
        if (static_cast<int>(rows.size()) < PAGE || !fresh) return;
    }
}

void PrinterWorker::poll_once(int width_chars) {
    const UtcTime cutoff = *started_at();
    std::size_t too_old = 0;
    struct SayTooOld {
        PrinterWorker& w;
        std::size_t& n;
        ~SayTooOld() {
            if (n > 0)
                w.emit("⏭ Not printed: " + std::to_string(n) + " bill(s) settled while the agent was off, more than " +
                           std::to_string(w.catch_up_minutes()) + " min before this start (catch_up_minutes).",
                       "warn");
        }
    } say{*this, too_old};
    if (!caught_up_) {
        catch_up(width_chars, too_old);  // a backend fault here is tried again at the next poll
        caught_up_ = true;
    }
    std::optional<UtcTime> mark;
    journal_do([&](Journal& j) { mark = j.mark(); });
    auto rows = _orders_query(*sb_, *target_);
    // Every row of the poll (newest first) is newer than the newest bill handled: there may be more
    // behind them, which the next poll would not read either.
    if (journal_ && mark && rows.size() >= 20) {
        const auto oldest = _parse_ts(field(rows.back(), "bill_printed_at"));
        if (oldest && oldest->utc() > *mark) page_since(*mark, width_chars, too_old);
    }
    std::set<std::string> met;
    for (auto& row : rows) {
        met.insert(id_text(field(row, "id")));
        consider(row, cutoff, width_chars, too_old);
    }
    // A bill waiting for another try that newer bills pushed out of the poll's rows.
    const UtcTime now = utc_now();
    for (const auto& [id, a] : std::map<std::string, Attempts>(attempts_)) {
        if (met.count(id) || now < a.next_try) continue;
        for (auto& row : target_orders(*sb_, *target_).eq("id", id).limit(1).execute())
            consider(row, cutoff, width_chars, too_old);
    }
    advance_mark();
}

void PrinterWorker::advance_mark() {
    // Only once a whole poll is through: within a poll the newest bill is handled first, and a crash
    // before the older ones must leave them after the mark, where the next start finds them.
    if (!handled_newest_) return;
    journal_do([&](Journal& j) { j.set_mark(*handled_newest_); });
    handled_newest_.reset();
}

long long PrinterWorker::catch_up_minutes() const {
    const Json v = cfg_->get("catch_up_minutes");
    if (v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0)
        return static_cast<long long>(std::min(v.get<double>(), 7.0 * 24 * 60));
    return 15;
}

bool PrinterWorker::catches_up(const std::string& id, const Json& stamp, const Timestamp& ts, UtcTime cutoff,
                               std::size_t& too_old) {
    // Without a record of the last run, this is a first start: only bills settled from now on print.
    if (!history_) return false;
    const UtcTime at = ts.utc();
    if (mark_at_start_ && at <= *mark_at_start_) return false;  // the last run saw its time
    if (at < cutoff - std::chrono::minutes(catch_up_minutes())) {
        ++too_old;
        return false;
    }
    emit("⏮ Order #" + id + ": settled at " + value_text(stamp) + " while the agent was off; printing it now.",
         "info");
    return true;
}

void PrinterWorker::run_retries() {
    set_stop_check([this] { return stop_event_.is_set(); });
    std::unique_ptr<Journal> j;
    try {
        j = Journal::attach(options_.state_path);
    } catch (const std::exception& e) {
        emit(std::string("⚠ Printouts that failed cannot be tried again by themselves (") + e.what() + ").", "warn");
        return;
    }
    while (!stop_event_.is_set()) {
        std::optional<UtcTime> next;
        try {
            PrintoutRetrier r = retrier(*j);
            for (const std::string& key : j->due_printers(utc_now())) {
                if (stop_event_.is_set()) break;
                std::lock_guard on(lane(key));
                r.retry_printer(key, utc_now());
            }
            next = j->next_due();
        } catch (const std::exception&) {
            // A busy or troubled journal: the next round tries again.
        }
        std::chrono::milliseconds wait = std::chrono::seconds(30);
        if (next) wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*next - utc_now()),
                                    std::chrono::milliseconds(50), wait);
        if (retry_signal_.wait_or_wake(wait)) break;
    }
}

void PrinterWorker::retry_now(const std::vector<std::int64_t>& ids) {
    if (options_.state_path.empty() || ids.empty()) return;
    Journal::attach(options_.state_path)->retry_now(ids, utc_now());
    retry_signal_.wake();
}

int PrinterWorker::retry_printouts(const std::vector<std::int64_t>& ids) {
    if (options_.state_path.empty() || ids.empty()) return 0;
    std::unique_ptr<Journal> j = Journal::attach(options_.state_path);
    j->retry_now(ids, utc_now());
    std::set<std::string> keys;
    for (std::int64_t id : ids)
        if (auto p = j->printout(id)) keys.insert(p->printer_key);
    PrintoutRetrier r = retrier(*j);
    for (const std::string& key : keys) {
        std::lock_guard on(lane(key));
        r.retry_printer(key, utc_now());
    }
    int left = 0;
    for (std::int64_t id : ids)
        if (auto p = j->printout(id); p && p->state == PrintoutState::failed && p->instead.empty()) ++left;
    return left;
}

bool PrinterWorker::reprint_printout(std::int64_t id) {
    if (options_.state_path.empty()) return false;
    std::unique_ptr<Journal> j = Journal::attach(options_.state_path);
    const std::optional<JournalPrintout> p = j->printout(id);
    if (!p) {
        emit("❌ Printout " + std::to_string(id) + " is no longer in the journal.", "error");
        return false;
    }
    JournalPrintout again = *p;
    again.copy_of = p->copy_of;
    // Marked once: the stored bytes of a reprint carry their mark already.
    again.bytes = p->reprint ? p->bytes : reprint_banner() + p->bytes;
    again.reprint = true;
    const std::string printer = station_name(p->printer_key, "manual fallback");
    std::lock_guard on(lane(p->printer_key));
    const std::int64_t nid = j->add_printout(again);
    j->printout_sending(nid, utc_now());
    try {
        _send_bytes_to(p->printer_key, again.bytes);
    } catch (const std::exception& e) {
        j->printout_failed(nid, e.what());
        emit("❌ Reprint of the " + printout_title(*p) + " failed on " + printer + ": " + e.what(), "error");
        return false;
    }
    j->printout_printed(nid, utc_now());
    emit("🔁 " + printout_title(*p) + " reprinted on " + printer + " (marked REPRINT).", "success");
    return true;
}

bool PrinterWorker::reprint_order(const std::string& order_id, const std::string& only) {
    const Json snap = cfg_->snapshot();
    if (!options_.state_path.empty()) {
        try {
            journal_ = Journal::attach(options_.state_path);
        } catch (const std::exception& e) {
            emit(std::string("⚠ The print journal cannot be opened (") + e.what() + "); the reprint is not recorded.", "warn");
        }
    }
    struct Release {
        PrinterWorker& w;
        ~Release() {
            w.journal_.reset();
            w.reprinting_ = false;
            w.only_.clear();
        }
    } release{*this};
    std::vector<Json> rows;
    try {
        sb_ = std::make_unique<BackendClient>(filled_text(snap, "supabase_url"), filled_text(snap, "supabase_anon_key"),
                                              options_.timeouts);
        target_ = _resolve_target(*sb_);
        rows = target_orders(*sb_, *target_).eq("id", order_id).limit(1).execute();
    } catch (const std::exception& e) {
        emit(std::string("❌ Cannot read Order #") + order_id + " from the backend: " + e.what(), "error");
        return false;
    }
    if (rows.empty()) {
        emit("❌ Order #" + order_id + " is not an order of " + target_->label + ".", "error");
        return false;
    }
    const Json paper = field(snap, "paper_width");
    const int width_chars = (paper.is_string() && paper.get<std::string>() == "80mm") ? 48 : 32;
    reprinting_ = true;
    only_ = only;
    reprint_failures_ = 0;
    reprint_printed_ = 0;
    Json& order = rows.front();
    take_stamp(order);
    emit("🔁 Reprinting Order #" + order_id + (only.empty() ? "" : " (only " + only + ")") + ", every printout marked REPRINT.",
         "info");
    bool sent = false;
    try {
        dispatch(order, width_chars, sent);
    } catch (const std::exception& e) {
        emit("❌ Reprint of Order #" + order_id + " failed: " + e.what(), "error");
        return false;
    }
    if (reprint_printed_ == 0 && reprint_failures_ == 0) {
        emit("❌ Order #" + order_id + " has nothing to print" + (only.empty() ? "" : " for " + only) + ".", "error");
        return false;
    }
    return reprint_failures_ == 0;
}

void PrinterWorker::emit_realtime_lines() {
    std::vector<std::pair<std::string, std::string>> lines;
    {
        std::lock_guard lk(realtime_mu_);
        lines.swap(realtime_lines_);
    }
    for (const auto& [level, line] : lines) emit(line, level);
}

namespace {
std::string realtime_off_line(const std::string& reason) {
    return "⏱ Instant printing off: " + reason + ". Bills print at each poll.";
}
}  // namespace

std::unique_ptr<RealtimeListener> PrinterWorker::start_realtime(const Json& snap) {
    const Json wanted = field(snap, "realtime");
    if (!options_.realtime || (wanted.is_boolean() && !wanted.get<bool>()) || !target_) return nullptr;
    std::string url = options_.realtime_url;
    std::string key;
    try {
        // Read as the REST reads are: the same blanks trimmed, the same schemes and hosts accepted.
        key = parse_backend_address(filled_text(snap, "supabase_url"), filled_text(snap, "supabase_anon_key")).key;
        if (url.empty()) url = realtime_url(filled_text(snap, "supabase_url"), filled_text(snap, "supabase_anon_key"));
    } catch (const std::exception& e) {
        emit(realtime_off_line(e.what()), "warn");
        return nullptr;
    }
    const std::string column = target_->kind == "vendor" ? "vendor_id" : "storefront_id";
    std::weak_ptr<PrinterWorker> self = weak_from_this();
    auto listener = std::make_unique<RealtimeListener>(
        url, key, column, target_->target_id, options_.realtime_options,
        [self](const Json& record) {
            if (auto w = self.lock()) {
                w->announce(record);
                w->stop_event_.wake();
            }
        },
        [self](bool on, const std::string& reason) {
            auto w = self.lock();
            if (!w) return;
            {
                // Written by the watcher's own thread, so the line never lands inside an order's block.
                std::lock_guard lk(w->realtime_mu_);
                if (on)
                    w->realtime_lines_.emplace_back("success", "⚡ Instant printing on: the backend announces settled "
                                                               "bills as they happen; polling goes on as the safety net.");
                else
                    w->realtime_lines_.emplace_back("warn", realtime_off_line(reason));
            }
            w->stop_event_.wake();
        });
    listener->start();
    return listener;
}

void PrinterWorker::run() {
    const Json snap = cfg_->snapshot();
    // Bills settled from this moment print, even when the backend is only reached later.
    const auto began = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // The journal and the listener's lock go with the thread, not with this object, which the window keeps.
    // A wake-up wait for a printer ends as soon as the watcher is asked to stop.
    set_stop_check([this] { return stop_event_.is_set(); });
    struct Release {
        PrinterWorker& w;
        ~Release() {
            set_stop_check(nullptr);
            w.journal_.reset();
            w.lock_.reset();
            w.options_.listener_lock.reset();
        }
    } release{*this};
    if (!options_.state_path.empty() && !open_journal()) return;
    // Printouts waiting from the last run print as soon as their printer is back, backend or not.
    std::thread retries;
    if (journal_) retries = std::thread([self = shared_from_this()] { self->run_retries(); });
    struct JoinRetries {
        PrinterWorker& w;
        std::thread& t;
        ~JoinRetries() {
            if (!t.joinable()) return;
            w.retry_signal_.set();
            t.join();
        }
    } join_retries{*this, retries};
    try {
        sb_ = std::make_unique<BackendClient>(filled_text(snap, "supabase_url"), filled_text(snap, "supabase_anon_key"),
                                              options_.timeouts);
    } catch (const std::exception& e) {
        emit(std::string("❌ Backend init failed: ") + e.what(), "error");
        return;
    }
    // A venue whose internet is down at opening time must still print once it is back: a backend
    // that cannot be reached, or is briefly unwell, is tried again with a growing wait.
    long long retry_in = 5;
    for (int attempt = 1;; ++attempt) {
        try {
            target_ = _resolve_target(*sb_);
            break;
        } catch (const BackendError& e) {
            if (!e.transient) {
                emit(std::string("❌ ") + e.what(), "error");
                return;
            }
            emit("⚠ Cannot reach the Mealbrook backend (" + std::string(e.what()) + "); trying again in " +
                     std::to_string(retry_in) + "s (attempt " + std::to_string(attempt) + ").",
                 "warn");
            if (stop_event_.wait_for(options_.second * retry_in)) {
                emit("⏹  Stopped.", "info");
                return;
            }
            retry_in = std::min<long long>(retry_in * 2, 60);
        } catch (const std::exception& e) {
            emit(std::string("❌ ") + e.what(), "error");
            return;
        }
    }
    // Bill stamps are written by the backend's clock: the start is read on that clock too, so a
    // computer whose clock is off neither skips new bills nor calls them old.
    // A Date header counts whole seconds: a skew within a couple of seconds is the header's own blur.
    std::chrono::milliseconds skew = sb_->clock_offset().value_or(std::chrono::milliseconds(0));
    if (skew < std::chrono::seconds(2) && skew > -std::chrono::seconds(2)) skew = std::chrono::milliseconds(0);
    {
        std::lock_guard lk(state_mu_);
        started_at_ = began + std::chrono::duration_cast<std::chrono::microseconds>(skew) - std::chrono::seconds(2);
    }
    if (skew > std::chrono::minutes(1) || skew < -std::chrono::minutes(1)) {
        const long long minutes = std::chrono::round<std::chrono::minutes>(skew < skew.zero() ? -skew : skew).count();
        emit("⚠ This computer's clock is " + std::to_string(minutes) + " min " + (skew < skew.zero() ? "ahead of" : "behind") +
                 " the backend's; bill times are read on the backend's clock. Set this computer's clock right "
                 "(automatic time) so the times in the log match the receipts.",
             "warn");
    }
    if (!history_) {
        // A first start prints nothing from before it; it leaves that mark for the next restart.
        journal_do([&](Journal& j) { j.set_mark(*started_at()); });
    }

    const std::string default_key = filled_text(snap, "default_printer");
    auto def = discovered_.find(default_key);
    const std::string printer = (default_key.empty() || def == discovered_.end()) ? "(none — using manual fallback)"
                                                                                 : def->second.name;
    const Json routes = cfg_->get("category_printer_map");
    const std::size_t route_count = (routes.is_object() || routes.is_array()) ? routes.size() : 0;

    emit("✅ Connected to Mealbrook backend.", "success");
    emit("🏪 Listening for " + target_->kind + ": " + target_->label, "success");
    emit("🖨  Default printer: " + printer, "info");
    emit("🧭 Category routes: " + std::to_string(route_count) + " configured", "info");
    emit("🔄 Polling every " + value_text(cfg_->get("poll_seconds")) + "s for new bills…", "info");

    const Json paper = field(snap, "paper_width");
    const int width_chars = (paper.is_string() && paper.get<std::string>() == "80mm") ? 48 : 32;

    const std::unique_ptr<RealtimeListener> realtime = start_realtime(snap);
    while (!stop_event_.is_set()) {
        emit_realtime_lines();
        try {
            read_announced_early();
            poll_once(width_chars);
        } catch (const std::exception& e) {
            emit(std::string("⚠️ Poll error: ") + e.what(), "warn");
        }
        // Early reads of orders the poll did not confirm are dropped unused.
        if (sb_) sb_->forget_prefetched();
        const long long wait = next_wait_seconds();
        // A Realtime event ends the wait early; the poll still decides what prints.
        if (wait > 0 && stop_event_.wait_or_wake(options_.second * wait)) break;
    }
    if (realtime) realtime->stop();
    emit_realtime_lines();
    emit("⏹  Stopped.", "info");
}

}  // namespace mb
