#include "watcher/printer_worker.hpp"

#include "backend/backend_address.hpp"

#include <cmath>
#include <thread>

#include "core/command_line.hpp"
#include "core/loose.hpp"
#include "core/platform.hpp"
#include "printers/connection.hpp"
#include "printers/print_job.hpp"
#include "printers/transport.hpp"
#include "watcher/print_state.hpp"
#include "watcher/standby_gate.hpp"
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
    : cfg_(std::move(cfg)), log_(std::move(log)), options_(std::move(options)) {
    for (const auto& p : discovered) discovered_[p.key] = p;
    LogoCache::Options logos;
    // Beside the journal, which is beside the settings, and named after it.
    if (!options_.state_path.empty())
        logos.dir = options_.state_path.parent_path() / (options_.state_path.stem().string() + "_logos");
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

void PrinterWorker::stop() { stop_event_.set(); }

// A desk's run ends here; a listener's ended with its thread.
PrinterWorker::~PrinterWorker() = default;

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

namespace {
void put_line(LogQueue* log, const std::string& message, const std::string& level) {
    std::string line = activity_line(log_text(message));
    if (log) log->put({level, line});
    append_log_file(line);
}
}  // namespace

void PrinterWorker::emit(const std::string& message, const std::string& level) {
    std::lock_guard lk(emit_mu_);
    put_line(log_.get(), message, level);
}

void PrinterWorker::emit_block(const std::vector<std::string>& messages, const std::string& level) {
    std::lock_guard lk(emit_mu_);
    for (const auto& m : messages) put_line(log_.get(), m, level);
}

void PrinterWorker::emit_result(const std::string& order, const std::vector<std::string>& lines,
                                const std::string& level) {
    std::lock_guard lk(emit_mu_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        // A result that comes after another order's lines says which order it belongs to (its item lines
        // follow it).
        if (i == 0 && !order.empty() && order != last_block_order_ && line.rfind("   ", 0) == 0 && line.size() > 3 &&
            line[3] != ' ')
            line += " (Order #" + order + ")";
        put_line(log_.get(), line, level);
    }
}

std::optional<Timestamp> PrinterWorker::_parse_ts(const Json& value) {
    if (!is_filled(value)) return std::nullopt;
    std::string text = value_text(value);
    if (text.empty()) return std::nullopt;
    return parse_iso8601(text);
}

std::string PrinterWorker::agent_id() const { return cfg_->typed().agent_id; }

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
    BillWatch* watch = run_ ? run_->watch() : nullptr;
    if (records.empty() || !sb_ || !target_ || !watch) return;
    // The newest announcement of each order; only a bill that could print now is worth its reads.
    std::map<std::string, Json> latest;
    for (Json& r : records)
        if (std::string id = id_text(field(r, "id")); !id.empty()) latest[id] = std::move(r);
    std::vector<std::string> paths;
    for (const auto& [id, r] : latest) {
        if (!watch->could_print(id, field(r, "bill_printed_at"))) continue;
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
    send_bytes_to(discovered_, *cfg_, printer_key, data, printer_waits());
}

void PrinterWorker::_send_via_manual(std::string_view data) {
    send_via_manual(*cfg_, data, printer_waits());
}

PrinterWaits PrinterWorker::printer_waits() const { return {options_.printer_status_wait, options_.printer_confirm_wait}; }

std::string PrinterWorker::printer_label(const std::string& key) const { return key_label(key, station_name(key, "")); }

long long PrinterWorker::next_wait_seconds() {
    const AgentSettings s = cfg_->typed();
    // A value that cannot be read is said once; the interval it stands for is used meanwhile.
    for (const std::string& problem : s.problems)
        if (problem.rfind("⚠ Poll interval", 0) == 0 && warned_settings_.insert(problem).second) emit(problem, "warn");
    return s.poll.count();
}

std::shared_ptr<FileLock> lock_listener(const std::filesystem::path& journal) {
    long holder = 0;
    std::unique_ptr<FileLock> lock;
    try {
        lock = FileLock::try_lock(journal.string() + ".lock", holder);
    } catch (const std::exception& e) {
        throw CannotListen("Cannot listen: the agent keeps its print journal and its lock in " +
                           journal.parent_path().string() + ", which cannot be written (" + e.what() +
                           "). Make that folder writable for this user, then start again.");
    }
    if (!lock)
        throw AlreadyListening("Another Mealbrook Printer Agent is already listening with these settings" +
                               (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                               ". Stop it first.");
    return lock;
}

std::shared_ptr<PrinterWorker> make_listener(std::shared_ptr<Settings> cfg, std::shared_ptr<LogQueue> log,
                                             const std::vector<DiscoveredPrinter>& printers,
                                             std::function<void(const Notice&)> on_notice) {
    WorkerOptions options;
    options.state_path = default_journal_path();  // bills settled while the agent was off print at start
    options.listener_lock = lock_listener(options.state_path);
    options.printer_status_wait = PRINTER_STATUS_WAIT;
    options.realtime = true;  // bills print as they are settled where the backend announces them
    options.storefront_lock_dir = shared_lock_dir();  // another agent here for the same storefront stands by
    options.on_notice = std::move(on_notice);
    return PrinterWorker::create(std::move(cfg), std::move(log), printers, options);
}

PrintoutOwner::Hooks PrinterWorker::owner_hooks() {
    PrintoutOwner::Hooks h;
    h.send = [this](const JournalPrintout& claimed, std::string_view bytes) {
        const auto port = [&] { return SendResult::of([&] { _send_bytes_to(claimed.printer_key, bytes); }); };
        return gate_ ? gate_->send(claimed, port) : port();
    };
    h.may_print = [this] { return !lease_required_ || (lease_ready_ && gate_->held()); };
    h.emit = [this](const std::string& order, const std::vector<std::string>& lines, const std::string& level) {
        emit_result(order, lines, level);
    };
    h.printer_name = [this](const std::string& key) { return station_name(key, ""); };
    h.after_printed = [this](const std::string& key, const std::string& station) {
        health_.printed(key, printer_label(key), utc_now());
        warn_if_stuck(key, station);
    };
    h.settings = [this] { return cfg_->typed(); };
    h.stopping = [this] { return stop_event_.is_set(); };
    h.job_fate = [](const std::string& job) { return settle_os_job(job); };
    h.claimant_alive = [](const std::string& claimant) {
        const long pid = std::atol(claimant.c_str());
        return pid > 0 && process_alive(pid);
    };
    h.printer_state = [this](const std::string& key, bool down, const std::string& why, const std::string& needs) {
        const std::string name = station_name(key, key);
        if (down) health_.failed(key, printer_label(key), needs);
        // One that only stopped answering is not announced when it answers again: the next printout shows it.
        if (!down) {
            if (!needs.empty()) notice("printer_back", name, name + " printer prints again.");
            return;
        }
        if (!needs.empty()) notice("printer_needs", name, name + " printer: " + needs);
        else notice("printer_down", name, name + " is not answering: " + why);
    };
    h.notice = [this](const std::string& kind, const std::string& key, const std::string& text) {
        notice(kind, station_name(key, key), text);
    };
    return h;
}

PrinterSeen PrinterWorker::look_at(const std::string& key) {
    auto it = discovered_.find(key);
    if (it != discovered_.end() && (it->second.kind == "cups" || it->second.kind == "win"))
        return seen_of_queue(os_queue_needs(it->second.name));
    return seen_of(direct_printer_status(discovered_, *cfg_, key, options_.printer_status_wait));
}

void PrinterWorker::notice(const std::string& kind, const std::string& printer, const std::string& text) {
    // Made safe and short here, where it is made: whoever shows it shows it as it is.
    if (options_.on_notice) options_.on_notice(Notice{kind, outside_text(printer, 100), outside_text(text, 300)});
}

std::optional<UtcTime> PrinterWorker::backend_down_since() const {
    std::lock_guard lk(state_mu_);
    return backend_down_since_;
}

void PrinterWorker::backend_failed() {
    std::lock_guard lk(state_mu_);
    if (!backend_down_since_) backend_down_since_ = utc_now();
}

void PrinterWorker::backend_answered() {
    std::optional<UtcTime> since;
    {
        std::lock_guard lk(state_mu_);
        since.swap(backend_down_since_);
    }
    if (since)
        emit("✅ The Mealbrook backend answers again (it did not from " + format_local_time(*since, "%H:%M") +
                 "); bills settled meanwhile print now.",
             "success");
}

std::optional<std::string> PrinterWorker::standing_by() const {
    std::lock_guard lk(state_mu_);
    return standing_by_;
}

std::filesystem::path storefront_lock_path(const std::filesystem::path& dir, const std::string& backend_url,
                                           const Target& target) {
    // One name per backend and target, whichever settings file names them.
    std::string url = trim(backend_url);
    for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::string key = url + "\n" + target.kind + "\n" + target.target_id;
    std::uint64_t h = 1469598103934665603ull;
    for (const unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "mealbrook-printer-agent-%016llx.lock", static_cast<unsigned long long>(h));
    return dir / name;
}

namespace {
// The one line of an agent that stands by, whatever made it (the lock, the lease, the channel).
std::string standby_text(const std::string& agent, const std::string& kind) {
    return agent + " prints for this " + kind + "; this one stands by. Stop one of them, or set up the standby (README)";
}

// Who holds the lock, from what it wrote into it; outside text, made safe.
struct LockHolder {
    std::string computer = "this computer";
    std::string since;   // " (since 09:12)", or empty
    std::string detail;  // "   It runs as user pos with /home/pos/.mealbrook_printer.json (process 812).", or empty
};

LockHolder lock_holder(const std::string& words, long pid) {
    LockHolder h;
    const Json j = Json::parse(words, nullptr, false);
    if (!j.is_object()) return h;
    if (std::string c = outside_text(filled_text(j, "computer"), 64); !c.empty()) h.computer = c;
    if (const auto ts = parse_iso8601(filled_text(j, "since"))) h.since = " (since " + format_local_time(ts->utc(), "%H:%M") + ")";
    const std::string user = outside_text(filled_text(j, "user"), 64), settings = outside_text(filled_text(j, "settings"), 200);
    if (!user.empty() || !settings.empty())
        h.detail = "   It runs as " + (user.empty() ? std::string("another user") : "user " + user) +
                   (settings.empty() ? std::string() : " with " + settings) +
                   (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) + ".";
    return h;
}
}  // namespace

bool PrinterWorker::print_for_target(bool& took_over) {
    took_over = false;
    if (storefront_lock_ || options_.storefront_lock_dir.empty() || !target_) return true;
    const std::filesystem::path path = storefront_lock_path(options_.storefront_lock_dir, cfg_->typed().supabase_url, *target_);
    const std::string kind = target_->kind == "vendor" ? "vendor" : "storefront";
    std::optional<LockHolder> who;
    for (;;) {
        const Json me = {{"computer", computer_name()}, {"user", user_name()}, {"settings", CONFIG_PATH().string()},
                         {"since", iso8601_utc(utc_now())}};
        long pid = 0;
        std::string words;
        try {
            storefront_lock_ = FileLock::try_lock_for_everyone(path, me.dump(), pid, words);
        } catch (const std::exception& e) {
            // Printing goes on: a lock that cannot be had must not keep the kitchen from its tickets.
            emit("⚠ The lock that keeps two agents on this computer from printing for the same " + kind +
                     " cannot be used (" + e.what() + "); if another agent here listens for it too, its bills print twice.",
                 "warn");
            return true;
        }
        if (storefront_lock_) break;
        if (!who) {
            who = lock_holder(words, pid);
            const std::string agent = "Agent on " + who->computer + who->since;
            const std::string text =
                standby_text(agent, kind);
            {
                // Known before it is said: whoever reads the line may ask.
                std::lock_guard lk(state_mu_);
                standing_by_ = agent;
            }
            emit("⏸ " + text, "warn");
            if (!who->detail.empty()) emit(who->detail, "info");
            notice("standby", "", text);
        }
        if (stop_event_.wait_for(options_.standby_check)) return false;
    }
    if (!who) return true;
    took_over = true;
    {
        std::lock_guard lk(state_mu_);
        standing_by_.reset();
    }
    const std::string text = "The agent on " + who->computer + " stopped; this one prints for this " + kind + " from now on.";
    emit("✅ " + text + " Bills settled less than " +
             span_text(std::chrono::duration_cast<std::chrono::seconds>(options_.takeover_window)) +
             " before that print under REPRINT?, for it may have printed them.",
         "success");
    notice("took_over", "", text);
    return true;
}


bool PrinterWorker::hold_print_lease(bool& took_over) {
    took_over = false;
    const AgentSettings s = cfg_->typed();
    const std::string kind = target_->kind == "vendor" ? "vendor" : "storefront";
    BackendTimeouts t = options_.timeouts;
    // A renewal that cannot answer within a third of the term is as good as none.
    const long third = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease_term).count() / 3);
    t.request_ms = std::min(t.request_ms, third);
    t.connect_ms = std::min(t.connect_ms, third);
    lease_sb_ = std::make_unique<BackendClient>(s.supabase_url, s.supabase_anon_key, t);
    claims_sb_ = std::make_unique<BackendClient>(s.supabase_url, s.supabase_anon_key, t);
    auto gate = std::make_unique<StandbyGate>(*lease_sb_, *claims_sb_, *target_, lease_holder_name(), options_.lease_term,
                                              [this](const std::string& line, const std::string& level) { emit(line, level); });
    PrintLease* lease = &gate->lease();
    std::optional<std::string> who;
    for (;;) {
        PrintLease::State st;
        try {
            st = lease->acquire();
        } catch (const BackendError& e) {
            if (!e.transient) {
                emit("⚠ Standby on this " + kind + " is on, but the backend keeps no print lease (" + std::string(e.what()) +
                         "). Run docs/backend/standby.sql in the backend's SQL editor; until then this agent prints without it.",
                     "warn");
                lease_required_ = false;
                return true;
            }
            // The backend is away: no one can take the lease meanwhile, nor print under it.
        }
        if (st.mine) break;
        if (!who && !st.holder.empty()) {
            who = holder_computer(st.holder);
            const std::string text = standby_text("Agent on " + *who, kind);
            {
                std::lock_guard lk(state_mu_);
                standing_by_ = "Agent on " + *who;
            }
            emit("⏸ " + text, "warn");
            notice("standby", "", text);
        }
        if (stop_event_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease_term) / 3)) return false;
    }
    gate_ = std::move(gate);
    lease_lost_said_ = false;
    judge_leftovers();
    lease_ready_ = true;
    {
        std::lock_guard lk(lease_end_mu_);
        lease_end_ = false;
    }
    lease_thread_ = std::thread([this] {
        const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease_term) / 3;
        std::unique_lock lk(lease_end_mu_);
        while (!lease_end_cv_.wait_for(lk, every, [&] { return lease_end_; })) {
            lk.unlock();
            // Not behind the claims' lock: a claim waiting on a backend that went away must not hold
            // the renewal past the lease's term.
            try {
                gate_->lease().acquire();
            } catch (const BackendError&) {
                // Tried again at the next third; past its term the lease counts as lost.
            }
            const bool lost = !gate_->held();
            // Said at once, whatever the loop is waiting for (a read of a backend that went away).
            if (lost && !lease_lost_said_.exchange(true)) {
                say_lease_lost();
                stop_event_.wake();
            }
            lk.lock();
        }
    });
    if (!who) return true;
    took_over = true;
    {
        std::lock_guard lk(state_mu_);
        standing_by_.reset();
    }
    const std::string text = "The agent on " + *who + " no longer holds the print lease; this one prints for this " + kind + " from now on.";
    emit("✅ " + text, "success");
    notice("took_over", "", text);
    return true;
}

void PrinterWorker::say_lease_lost() {
    // Not renewed in time (a backend away, this computer paused): another may hold it by now.
    emit("⏸ This agent could not renew its print lease in time; it stops printing for this " + target_->kind +
             " and stands by.",
         "warn");
}

void PrinterWorker::stop_lease() {
    {
        std::lock_guard lk(lease_end_mu_);
        lease_end_ = true;
    }
    lease_end_cv_.notify_all();
    if (lease_thread_.joinable()) lease_thread_.join();
    lease_ready_ = false;
    // A clean stop lets the one that stands by take over at once. The renewals have ended: the lease's
    // connection is this thread's.
    if (gate_ && gate_->held()) gate_->lease().release();
    gate_.reset();
    lease_sb_.reset();
    claims_sb_.reset();
}

void PrinterWorker::judge_leftovers() {
    if (const std::shared_ptr<Listening> run = current_run()) gate_->judge_leftovers(run->journal(), utc_now());
}

void PrinterWorker::judge_by_claims(BillPlan& plan) { gate_->judge(plan, utc_now()); }

std::optional<bool> PrinterWorker::instant_printing() const {
    std::lock_guard lk(realtime_mu_);
    return instant_;
}

ListeningParts PrinterWorker::listening_parts(PrintoutOwner::Mode mode) {
    ListeningParts p;
    p.journal = options_.state_path;
    p.journal_options = options_.journal;
    p.lock = options_.listener_lock;
    p.hooks = owner_hooks();
    p.owner.mode = mode;
    p.owner.waits = options_.printout_retry_waits;
    p.watch.waits = options_.order_retry_waits;
    p.watch.give_up_after = options_.order_give_up_after;
    p.settings = [this] { return cfg_->typed(); };
    p.emit = [this](const std::string& line, const std::string& level) { emit(line, level); };
    p.notice = [this](const std::string& kind, const std::string& text) { notice(kind, "", text); };
    p.plan = [this](Json& order) { return plan_bill(order, width_chars_); };
    return p;
}

std::shared_ptr<Listening> PrinterWorker::current_run() const {
    std::lock_guard lk(owner_mu_);
    return run_;
}

PrintoutOwner& PrinterWorker::owner() {
    if (run_) return run_->owner();
    // A desk.
    auto made = std::make_shared<Listening>(listening_parts(PrintoutOwner::Mode::desk));
    made->attach();
    std::lock_guard lk(owner_mu_);
    run_ = std::move(made);
    return run_->owner();
}

void PrinterWorker::poll_once() {
    BackendBills source(*sb_, *target_);
    run_->poll(source, [this] { return stop_event_.is_set(); });
    outcome_ = run_->last_outcome();
}

void PrinterWorker::retry_now(const std::vector<std::int64_t>& ids) {
    if (ids.empty() || !listening_) return;
    if (const std::shared_ptr<Listening> run = current_run()) run->owner().retry_now(ids);
}

int PrinterWorker::retry_printouts(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return 0;
    return owner().retry_now(ids);
}

bool PrinterWorker::reprint_printout(std::int64_t id) { return owner().reprint(id); }

std::vector<DownPrinter> PrinterWorker::down_printers() const {
    // Asked from the window's thread while this worker's own thread runs.
    const std::shared_ptr<Listening> run = current_run();
    return run ? run->owner().down_printers() : std::vector<DownPrinter>{};
}

bool PrinterWorker::reprint_order(const std::string& given, const std::string& only) {
    // As --printouts shows it ("#D1009"), or as typed.
    std::string order_id = trim(given);
    if (!order_id.empty() && order_id[0] == '#') order_id = trim(order_id.substr(1));
    const AgentSettings s = cfg_->typed();
    std::vector<Json> rows;
    try {
        sb_ = std::make_unique<BackendClient>(s.supabase_url, s.supabase_anon_key, options_.timeouts);
        target_ = _resolve_target(*sb_);
        rows = target_orders(*sb_, *target_).eq("id", order_id).limit(1).execute();
        if (rows.empty()) {
            // Say why: an order of the store whose bill is not out yet, or no order of the store at all.
            auto q = sb_->table("orders").select("id").eq("id", order_id).limit(1);
            if (target_->kind == "storefront") q.eq("storefront_id", target_->storefront_id.value_or(""));
            else q.eq("vendor_id", target_->vendor_id);
            const bool unbilled = !q.execute().empty();
            emit(unbilled ? "❌ Order #" + order_id + " has no bill yet (bill_printed_at is empty): there is nothing to reprint."
                          : "❌ Order #" + order_id + " is not an order of " + target_->label + ".",
                 "error");
            return false;
        }
    } catch (const std::exception& e) {
        emit(std::string("❌ Cannot read Order #") + order_id + " from the backend: " + e.what(), "error");
        return false;
    }
    Json& order = rows.front();
    emit("🔁 Reprinting Order #" + order_id + (only.empty() ? "" : " (only " + only + ")") + ".", "info");
    BillPlan plan;
    try {
        plan = plan_bill(order, s.width_chars, only, true);
    } catch (const std::exception& e) {
        emit("❌ Reprint of Order #" + order_id + " failed: " + e.what(), "error");
        return false;
    }
    if (plan.printouts.empty()) return false;
    PrintoutOwner& o = owner();
    const int printed = o.printed(), failed = o.failures();
    try {
        o.submit(plan);
    } catch (const std::exception& e) {
        emit("❌ Reprint of Order #" + order_id + " failed: " + e.what(), "error");
        return false;
    }
    return o.failures() == failed && o.printed() > printed;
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
    if (!options_.realtime || !read_agent_settings(snap).realtime || !target_) return nullptr;
    std::string url = options_.realtime_url;
    std::string key;
    try {
        // Read as the REST reads are: the same blanks trimmed, the same schemes and hosts accepted.
        key = parse_backend_address(filled_text(snap, "supabase_url"), filled_text(snap, "supabase_anon_key")).key;
        if (url.empty()) url = realtime_url(filled_text(snap, "supabase_url"), filled_text(snap, "supabase_anon_key"));
    } catch (const std::exception& e) {
        emit(realtime_off_line(e.what()), "warn");
        std::lock_guard lk(realtime_mu_);
        instant_ = false;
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
            bool went_off = false;
            {
                // Written by the watcher's own thread, so the line never lands inside an order's block.
                std::lock_guard lk(w->realtime_mu_);
                // Said in the tray when it goes off, not when it never came on.
                went_off = !on && w->instant_ == std::optional<bool>(true);
                w->instant_ = on;
                if (on)
                    w->realtime_lines_.emplace_back("success", "⚡ Instant printing on: the backend announces settled "
                                                               "bills as they happen; polling goes on as the safety net.");
                else
                    w->realtime_lines_.emplace_back("warn", realtime_off_line(reason));
            }
            if (went_off) w->notice("instant_off", "", realtime_off_line(reason));
            w->stop_event_.wake();
        });
    listener->on_presence([self](const std::string& event, const Json& payload) {
        auto w = self.lock();
        if (!w) return;
        {
            std::lock_guard lk(w->presence_mu_);
            if (event == "presence_state") w->presence_.reset(payload);
            else if (event == "presence_diff") w->presence_.apply(payload);
            else w->presence_.lose();
            w->presence_changed_ = true;
        }
        w->stop_event_.wake();
    });
    Json meta;
    std::string presence_key;
    {
        std::lock_guard lk(presence_mu_);
        if (me_.key.empty()) me_.key = new_presence_key();
        me_.computer = computer_name();
        me_.user = user_name();
        me_.settings = CONFIG_PATH().string();
        me_.version = agent_version();
        me_.since = utc_now();
        me_.prints = false;  // until it knows who else listens
        me_.self = true;
        presence_.lose();
        presence_key = me_.key;
        meta = presence_meta(me_);
    }
    listener->track(presence_key, meta);
    listener->start();
    return listener;
}

std::vector<ListeningAgent> PrinterWorker::listening_agents() const {
    std::lock_guard lk(presence_mu_);
    if (!presence_.known()) return {};
    std::vector<ListeningAgent> out = presence_.agents(me_.key);
    // This one as it is now, whether or not the channel has shown it yet.
    bool found = false;
    for (auto& a : out)
        if (a.self) {
            a = me_;
            found = true;
        }
    if (!found) out.insert(out.begin(), me_);
    return out;
}

void PrinterWorker::keep_agents_seen(Listening& run) {
    std::vector<ListeningAgent> agents;
    {
        std::lock_guard lk(presence_mu_);
        if (!presence_changed_) return;
        presence_changed_ = false;
    }
    agents = listening_agents();
    Json list = Json::array();
    for (const ListeningAgent& a : agents) {
        Json j = presence_meta(a);
        j["self"] = a.self;
        list.push_back(std::move(j));
    }
    try {
        run.journal().set_agents_seen(Json{{"at", iso8601_utc(utc_now())}, {"agents", list}}.dump());
    } catch (const std::exception&) {
        // Only --printouts reads it; printing does not wait for it.
    }
}

void PrinterWorker::announce_presence(RealtimeListener& realtime, bool prints) {
    Json meta;
    std::string key;
    {
        std::lock_guard lk(presence_mu_);
        me_.prints = prints;
        me_.since = utc_now();
        key = me_.key;
        meta = presence_meta(me_);
    }
    realtime.track(key, meta);
}

PrinterWorker::PresenceStep PrinterWorker::presence_step(RealtimeListener& realtime,
                                                         std::chrono::steady_clock::time_point hold_until) {
    bool known;
    std::vector<ListeningAgent> agents;
    ListeningAgent me;
    {
        std::lock_guard lk(presence_mu_);
        known = presence_.known();
        agents = presence_.agents(me_.key);
        me = me_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!presence_decided_) {
        std::optional<bool> instant;
        {
            std::lock_guard lk(realtime_mu_);
            instant = instant_;
        }
        // A start prints nothing before it knows whether another agent prints already, unless the
        // channel cannot tell it (wake-ups off) or does not in time.
        if (!known && instant != std::optional<bool>(false) && now < hold_until) return PresenceStep::hold;
        presence_decided_ = true;
        if (!known || !printing_ahead(agents, me)) {
            announce_presence(realtime, true);
            return PresenceStep::print;
        }
    }
    const std::string kind = target_ && target_->kind == "vendor" ? "vendor" : "storefront";
    if (!known) {
        // Unseen is not gone: while this one cannot see the channel it goes on as it was.
        presence_gone_.reset();
        return presence_for_ ? PresenceStep::stand_by : PresenceStep::print;
    }
    if (auto ahead = printing_ahead(agents, me)) {
        presence_gone_.reset();
        presence_last_seen_ = utc_now();
        if (!presence_for_ || presence_for_->key != ahead->key) {
            const std::string agent = agent_words(*ahead);
            const std::string text =
                standby_text(agent, kind);
            {
                std::lock_guard lk(state_mu_);
                standing_by_ = agent;
            }
            emit("⏸ " + text, "warn");
            if (!ahead->user.empty() || !ahead->settings.empty())
                emit("   It runs as " + (ahead->user.empty() ? std::string("another user") : "user " + ahead->user) +
                         (ahead->settings.empty() ? std::string() : " with " + ahead->settings) +
                         (ahead->version.empty() ? std::string() : " (version " + ahead->version + ")") + ".",
                     "info");
            notice("standby", "", text);
            if (me.prints) announce_presence(realtime, false);
        }
        presence_for_ = ahead;
        return PresenceStep::stand_by;
    }
    if (!presence_for_) {
        if (!me.prints) announce_presence(realtime, true);
        return PresenceStep::print;
    }
    if (!presence_gone_) presence_gone_ = now;
    if (now - *presence_gone_ < options_.presence_gone_for) return PresenceStep::stand_by;
    const std::string text = "The agent on " + (presence_for_->computer.empty() ? std::string("another computer") : presence_for_->computer) +
                             " is gone; this one prints for this " + kind + " from now on.";
    {
        // Known before it is said: whoever reads the line may ask.
        std::lock_guard lk(state_mu_);
        standing_by_.reset();
    }
    emit("✅ " + text + " Bills settled from " +
             span_text(std::chrono::duration_cast<std::chrono::seconds>(options_.takeover_window)) +
             " before it was last seen print under REPRINT?, for it may have printed them.",
         "success");
    notice("took_over", "", text);
    const UtcTime at = utc_now();
    presence_takeover_ = std::make_pair(presence_last_seen_.value_or(at), at);
    return PresenceStep::take_over;
}

void PrinterWorker::run() {
    // A run that lost the print lease stands by again, on a fresh start.
    while (run_once() && !stop_event_.is_set()) {
    }
}

bool PrinterWorker::run_once() {
    const Json snap = cfg_->snapshot();
    const AgentSettings s0 = read_agent_settings(snap);
    // Bills settled from this moment print, even when the backend is only reached later.
    const auto began = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // A wake-up wait for a printer ends as soon as the watcher is asked to stop.
    set_stop_check([this] { return stop_event_.is_set(); });
    listening_ = true;
    // The journal and the listener's lock go with the thread, not with this object, which the window keeps.
    struct Release {
        PrinterWorker& w;
        ~Release() {
            set_stop_check(nullptr);
            std::shared_ptr<Listening> run;
            {
                std::lock_guard lk(w.owner_mu_);
                run.swap(w.run_);
            }
            if (run) run->stop();
            w.stop_lease();
            w.options_.listener_lock.reset();
            // Another agent for the same target may print from now on.
            w.storefront_lock_.reset();
            std::lock_guard lk(w.state_mu_);
            w.standing_by_.reset();
        }
    } release{*this};
    // With the standby on, nothing goes to paper, not even what the last run left, before the lease is held.
    lease_required_ = s0.standby;
    presence_decided_ = false;
    presence_for_.reset();
    presence_gone_.reset();
    presence_last_seen_.reset();
    // Taken over from an agent that went from the channel's presences: what it may have printed is marked.
    const auto presence_takeover = std::exchange(presence_takeover_, std::nullopt);
    auto run = std::make_shared<Listening>(listening_parts(PrintoutOwner::Mode::listener));
    if (!run->open()) return false;
    {
        // Seen by the window's thread only once it is whole.
        std::lock_guard lk(owner_mu_);
        run_ = run;
    }
    width_chars_ = s0.width_chars;
    // Ended before the run goes: the looks ask its owner which printers are idle.
    PrinterLooks looks(
        {[this] {
             const AgentSettings s = cfg_->typed();
             std::set<std::string> keys{s.default_printer};
             for (const auto& [category, key] : s.routes.items())
                 if (key.is_string()) keys.insert(key.get<std::string>());
             return std::vector<std::string>(keys.begin(), keys.end());
         },
         [run](const std::string& key) { return run->owner().idle(key); },
         [this](const std::string& key) { return look_at(key); },
         [this](const std::string& key) { return printer_label(key); },
         [run](const std::string& key, const PrinterSeen& seen) {
             run->owner().printer_seen(key, seen.can_print, seen.why, seen.needs);
         }},
        health_, options_.printer_look_every);
    if (options_.printer_status_wait.count() > 0 && options_.printer_look_every.count() > 0) looks.start();
    try {
        sb_ = std::make_unique<BackendClient>(s0.supabase_url, s0.supabase_anon_key, options_.timeouts);
    } catch (const std::exception& e) {
        emit(std::string("❌ Backend init failed: ") + e.what(), "error");
        config_error_ = true;
        return false;
    }
    // A venue whose internet is down at opening time must still print once it is back: a backend
    // that cannot be reached, or is briefly unwell, is tried again with a growing wait.
    long long retry_in = 5;
    // Joined as soon as the target is known: an agent that stands by is seen among the listeners too.
    std::unique_ptr<RealtimeListener> realtime;
    std::optional<UtcTime> took_over_at;  // on the backend's clock, when this agent took over from another
    for (int attempt = 1;; ++attempt) {
        try {
            target_ = _resolve_target(*sb_);
            if (!realtime) realtime = start_realtime(snap);
            // One agent of this computer prints for a target; another stands by here until it stops. With
            // the standby set up the lease alone decides, here as between computers: a process stopped
            // with the lock in hand must not keep the kitchen from its tickets.
            bool took_over = false;
            if (!s0.standby && !print_for_target(took_over)) {
                emit("⏹  Stopped.", "info");
                return false;
            }
            // With the standby set up, one agent of all computers prints: the lease's holder.
            if (s0.standby && !gate_) {
                bool took_lease = false;
                if (!hold_print_lease(took_lease)) {
                    emit("⏹  Stopped.", "info");
                    return false;
                }
                took_over = took_over || took_lease;
            }
            // Bill stamps are written by the backend's clock: the start is read on that clock too, so a
            // computer whose clock is off neither skips new bills nor calls them old.
            const std::chrono::milliseconds skew = backend_skew(*sb_);
            const auto on_backend = std::chrono::duration_cast<std::chrono::microseconds>(skew);
            if (took_over) took_over_at = utc_now() + on_backend;
            // Taken over from one gone from the presences: as it was decided, from before it was last seen.
            else if (presence_takeover) took_over_at = presence_takeover->second + on_backend;
            {
                std::lock_guard lk(state_mu_);
                // Taking over, from a while before: the agent that stopped may not have printed what was
                // settled just before it did.
                const UtcTime from = presence_takeover && !took_over ? presence_takeover->first + on_backend
                                                                     : took_over_at.value_or(UtcTime{});
                started_at_ = took_over_at ? from - std::chrono::duration_cast<std::chrono::microseconds>(options_.takeover_window)
                                           : began + on_backend - std::chrono::seconds(2);
            }
            // Under the lease, from where the agents left off: what was settled while none held it prints.
            if (gate_) {
                const UtcTime from = gate_->reads_from(*started_at(), utc_now() + on_backend, s0.catch_up, options_.lease_term);
                std::lock_guard lk(state_mu_);
                started_at_ = from;
            }
            // Under the lease the claims say what any agent put on paper: every bill from before it was taken
            // is judged by them, a takeover's and a start's catch-up alike. Without, a takeover cannot know.
            if (gate_) run->judge_before(utc_now() + on_backend, [this](BillPlan& p) { judge_by_claims(p); });
            else if (took_over_at) run->take_over(*started_at(), *took_over_at);
            // And the newest bill now: whatever sorts after it was settled since, whatever the clocks say.
            BackendBills source(*sb_, *target_);
            run->connect(*started_at(), source);
            if (skew > std::chrono::minutes(1) || skew < -std::chrono::minutes(1)) {
                const long long minutes =
                    std::chrono::round<std::chrono::minutes>(skew < skew.zero() ? -skew : skew).count();
                emit("⚠ This computer's clock is " + std::to_string(minutes) + " min " +
                         (skew < skew.zero() ? "ahead of" : "behind") +
                         " the backend's; bill times are read on the backend's clock. Set this computer's clock right "
                         "(automatic time) so the times in the log match the receipts.",
                     "warn");
            }
            break;
        } catch (const JournalError& e) {
            emit(std::string("❌ Cannot listen: ") + e.what(), "error");
            return false;
        } catch (const BackendError& e) {
            if (!e.transient) {
                // The backend refused what the settings ask (a wrong key, a table it does not have).
                emit(std::string("❌ ") + e.what(), "error");
                config_error_ = true;
                return false;
            }
            backend_failed();
            emit("⚠ Cannot reach the Mealbrook backend (" + std::string(e.what()) + "); trying again in " +
                     std::to_string(retry_in) + "s (attempt " + std::to_string(attempt) + ").",
                 "warn");
            if (stop_event_.wait_for(options_.second * retry_in)) {
                emit("⏹  Stopped.", "info");
                return false;
            }
            retry_in = std::min<long long>(retry_in * 2, 60);
        } catch (const std::exception& e) {
            // No Printer Agent ID, or one the backend does not know.
            emit(std::string("❌ ") + e.what(), "error");
            config_error_ = true;
            return false;
        }
    }
    const std::string default_key = s0.default_printer;
    auto def = discovered_.find(default_key);
    const std::string printer = (default_key.empty() || def == discovered_.end()) ? "(none — using manual fallback)"
                                                                                 : def->second.name;
    const Json routes = cfg_->get("category_printer_map");
    const std::size_t route_count = (routes.is_object() || routes.is_array()) ? routes.size() : 0;

    {
        std::lock_guard lk(state_mu_);
        backend_down_since_.reset();  // the line below says it answers
    }
    emit("✅ Connected to Mealbrook backend.", "success");
    emit("🏪 Listening for " + target_->kind + ": " + target_->label, "success");
    emit("🖨  Default printer: " + printer, "info");
    // A printer the settings name that this computer does not have is said, not met silently at the first bill.
    const bool system_key = default_key.rfind("cups:", 0) == 0 || default_key.rfind("win:", 0) == 0 ||
                            default_key.rfind("usb:", 0) == 0;
    if (system_key && def == discovered_.end())
        emit("⚠ The default printer " + outside_text(default_key, 120) +
                 " is not among this computer's printers: receipts go to the manual fallback until it is back. "
                 "Choose another on Printers & Routing, or connect it and Refresh Printers.",
             "warn");
    emit("🧭 Category routes: " + std::to_string(route_count) + " configured", "info");
    emit("🔄 Polling every " + std::to_string(s0.poll.count()) + "s for new bills…", "info");
    for (const std::string& problem : s0.problems)
        if (problem.rfind("⚠ Poll interval", 0) != 0 && warned_settings_.insert(problem).second) emit(problem, "warn");

    if (!realtime) realtime = start_realtime(snap);
    // Under the lease it prints from here on; without it, the channel's presences decide.
    if (realtime && gate_) announce_presence(*realtime, true);
    const auto hold_until = std::chrono::steady_clock::now() + options_.presence_wait;
    bool again = false;
    while (!stop_event_.is_set()) {
        emit_realtime_lines();
        keep_agents_seen(*run);
        if (realtime && !s0.standby) {
            const PresenceStep step = presence_step(*realtime, hold_until);
            if (step == PresenceStep::take_over) {
                again = true;
                break;
            }
            if (step != PresenceStep::print) {
                // Bills are the other agent's to print; this one only watches who listens.
                if (stop_event_.wait_or_wake(step == PresenceStep::hold ? std::chrono::milliseconds(100) : options_.standby_check))
                    break;
                continue;
            }
        }
        if (gate_ && !gate_->held()) {
            if (!lease_lost_said_.exchange(true)) say_lease_lost();
            again = true;
            break;
        }
        try {
            read_announced_early();
            poll_once();
            backend_answered();
        } catch (const BackendError& e) {
            backend_failed();
            emit(std::string("⚠️ Poll error: ") + e.what(), "warn");
        } catch (const std::exception& e) {
            emit(std::string("⚠️ Poll error: ") + e.what(), "warn");
        }
        // Early reads of orders the poll did not confirm are dropped unused.
        if (sb_) sb_->forget_prefetched();
        // Whatever the backend does, a printout or a bill that is late is said.
        run->say_overdue(backend_down_since(), utc_now());
        const long long wait = next_wait_seconds();
        // A Realtime event ends the wait early; the poll still decides what prints.
        if (wait > 0 && stop_event_.wait_or_wake(options_.second * wait)) break;
    }
    if (realtime) realtime->stop();
    emit_realtime_lines();
    run->stop();
    if (!again) emit("⏹  Stopped.", "info");
    return again;
}

}  // namespace mb
