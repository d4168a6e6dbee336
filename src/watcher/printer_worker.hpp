#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/backend_client.hpp"
#include "backend/lookups.hpp"
#include "backend/realtime.hpp"
#include "core/activity_log.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/timestamp.hpp"
#include "printers/discovered_printer.hpp"
#include "printers/printer_status.hpp"
#include "core/file_lock.hpp"
#include "watcher/journal.hpp"
#include "watcher/logo_cache.hpp"
#include "watcher/retries.hpp"
#include "render/gray_image.hpp"

namespace mb {

// What a watcher listens for: one storefront or one vendor.
struct Target {
    std::string kind;  // "storefront" or "vendor"
    std::string target_id;
    std::optional<std::string> storefront_id;
    std::string vendor_id;
    std::string label;
};

// An event with a timed wait; set once, stays set.
class StopEvent {
public:
    void set();
    bool is_set() const;
    // True when the event is set before the time runs out.
    bool wait_for(std::chrono::milliseconds d);
    // Ends the current (or next) wait_or_wake early without stopping anything.
    void wake();
    // As wait_for, but also returns (false) at a wake(); each wake() ends one wait.
    bool wait_or_wake(std::chrono::milliseconds d);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
    bool woken_ = false;
};

struct WorkerOptions {
    std::chrono::milliseconds second{1000};  // the length of one poll_seconds unit
    BackendTimeouts timeouts{};
    // An order that failed on a passing backend fault before anything was sent is tried again after
    // these waits (the last one repeats), until this long after its first failure; then it is given up.
    // Polls in between (woken early, or every second) do not count as tries.
    std::vector<std::chrono::milliseconds> order_retry_waits{std::chrono::seconds(5), std::chrono::seconds(15),
                                                             std::chrono::seconds(45), std::chrono::minutes(2),
                                                             std::chrono::minutes(5)};
    std::chrono::milliseconds order_give_up_after{std::chrono::minutes(30)};
    // Issue an order's independent reads together; off, each read waits for the one before (as measured before).
    bool parallel_reads = true;
    // The print journal: what was handled and printed, kept across restarts, so bills settled while the
    // agent was off print at start and nothing is printed twice unmarked. Empty: nothing is kept, and only
    // bills settled after the start print.
    std::filesystem::path state_path;
    // The lock that makes this the one listener on that journal, when the caller took it already.
    std::shared_ptr<FileLock> listener_lock;
    // After each printout to a printer reached directly, ask it (DLE EOT) for at most this long whether
    // it can print, and warn when it cannot. 0: not asked, as a test with a printer that never answers wants.
    std::chrono::milliseconds printer_status_wait{0};
    // Wake the poll loop when the backend announces a change (unless the settings say "realtime": false).
    // Off by default, so tests of the loop alone meet no websocket; the program turns it on.
    bool realtime = false;
    // A printout a printer did not take is tried again after these waits (the last repeats), for
    // retry_minutes from the settings.
    std::vector<std::chrono::milliseconds> printout_retry_waits = PRINTOUT_RETRY_WAITS;
    RealtimeOptions realtime_options{};
    std::string realtime_url;  // empty: derived from supabase_url
    // Keep the prepared logo (in memory, and beside the journal) and ask its address about changes in
    // the background at most this often; off, every receipt fetches it (as measured before).
    bool logo_cache = true;
    std::chrono::milliseconds logo_revalidate_after{std::chrono::minutes(10)};
    // Start an order's reads when a Realtime event announces its bill, together with the poll it
    // triggers; the poll still decides what prints.
    bool early_reads = true;
};

// Another process listens with the same journal.
struct AlreadyListening : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Makes the caller the one listener on this journal; throws AlreadyListening, whose message says who is.
std::shared_ptr<FileLock> lock_listener(const std::filesystem::path& journal);

// What the program asks of a printer after a printout: about a second.
inline constexpr std::chrono::milliseconds PRINTER_STATUS_WAIT{1000};

// The background watcher: polls the target's orders and hands each new bill to the dispatcher.
// Made with create(); the thread holds its own reference, so dropping the handle is safe.
class PrinterWorker : public std::enable_shared_from_this<PrinterWorker> {
public:
    static std::shared_ptr<PrinterWorker> create(std::shared_ptr<Settings> cfg, std::shared_ptr<LogQueue> log,
                                                 const std::vector<DiscoveredPrinter>& discovered,
                                                 WorkerOptions options = {});
    virtual ~PrinterWorker() = default;

    // Runs `run` on a detached background thread; never keeps the process alive. A second call does nothing.
    void start();
    void stop();
    bool is_alive() const;
    // How long the order in hand may go on after stop().
    static constexpr std::chrono::seconds STOP_GRACE{10};
    // For callers that want to know the thread has ended; false on time-out.
    bool wait_ended(std::chrono::milliseconds timeout);

    void emit(const std::string& message, const std::string& level = "info");
    void emit_block(const std::vector<std::string>& messages, const std::string& level = "info");

    static std::optional<Timestamp> _parse_ts(const Json& value);
    Target _resolve_target(BackendClient& sb);
    VendorBundle _fetch_vendor_bundle(BackendClient& sb, const std::string& vendor_id);
    std::optional<std::string> _resolve_staff_name(BackendClient& sb, const std::string& vendor_id,
                                                   const Json& staff_id);
    Json& _enrich_order_people(BackendClient& sb, Json& order);
    RoutingMaps _fetch_routing_maps(BackendClient& sb, const std::string& vendor_id);
    std::vector<Json> _orders_query(BackendClient& sb, const Target& target);
    void run();

    // Delivery by printer key through this worker's printer table; throws with a message.
    virtual void _send_bytes_to(const std::string& printer_key, std::string_view data);
    void _send_via_manual(std::string_view data);
    // What keeps a Windows spooler printer from printing (paused, offline, paper out…), or nothing.
    virtual std::optional<std::string> _spooler_problem(const std::string& printer);
    // A printer reached directly, asked for its state within options().printer_status_wait.
    virtual StatusReport _printer_status(const std::string& key);

    // The dispatcher: prints one newly billed order; never throws.
    virtual void _handle_order(Json& order, int width_chars);
    void _log_order_details(const Json& order, const std::vector<Json>& items, double total);

    // Asks for these printouts to be tried again now (the Printouts tab's Retry now).
    void retry_now(const std::vector<std::int64_t>& ids);
    // Reprints one order from the backend now, as the routing says today, every printout marked;
    // `only` is empty, "receipt", or a station's printer name. A line per printout; true when all printed.
    // For a worker that is not started (the terminal and the window use their own).
    bool reprint_order(const std::string& order_id, const std::string& only = "");
    // Reprints one printout from the journal, marked; true when it printed.
    bool reprint_printout(std::int64_t id);
    // For a worker that is not listening: tries these printouts now, here; returns how many did not print.
    int retry_printouts(const std::vector<std::int64_t>& ids);

    const PrinterTable& discovered() const { return discovered_; }
    std::optional<UtcTime> started_at() const;
    const std::optional<Target>& target() const { return target_; }

protected:
    PrinterWorker(std::shared_ptr<Settings> cfg, std::shared_ptr<LogQueue> log,
                  const std::vector<DiscoveredPrinter>& discovered, WorkerOptions options);

    std::shared_ptr<Settings> cfg_;
    std::shared_ptr<LogQueue> log_;
    PrinterTable discovered_;
    StopEvent stop_event_;
    std::map<std::string, Json> seen_;
    std::optional<Target> target_;
    std::unique_ptr<BackendClient> sb_;
    std::unique_ptr<LogoCache> logos_;
    WorkerOptions options_;

    // Orders the dispatcher handed back after a passing backend fault: the loop forgets their stamp,
    // so the next poll tries them again.
    std::set<std::string> hand_back_;

private:
    struct Attempts {
        std::string stamp;
        int failures = 0;
        UtcTime first_failure, next_try;
    };
    // Everything up to the last send; sets `sent` once a printout has gone out.
    void dispatch(Json& order, int width_chars, bool& sent);
    // Characters no font could draw, each named once in the log.
    void name_missing_characters();
    std::string station_name(const std::string& key, const std::string& unknown) const;
    // After a printout that was taken: a warn line when the printer or its queue will not print it.
    void warn_if_stuck(const std::string& key, const std::string& station);
    std::optional<GrayImage> load_logo(const VendorBundle& bundle);

    std::string agent_id() const;
    // Seconds to wait before the next poll, read afresh; a bad value waits 5 and warns once.
    long long next_wait_seconds();
    void poll_once(int width_chars);
    // The Realtime listener for the target, or nothing when wake-ups are off.
    std::unique_ptr<RealtimeListener> start_realtime(const Json& snap);
    void emit_realtime_lines();
    std::mutex realtime_mu_;
    std::vector<std::pair<std::string, std::string>> realtime_lines_;  // level, line: the mode changes not yet written
    // Orders a Realtime event announced with a bill stamp, for their reads to start with the next poll.
    void announce(const Json& record);
    void read_announced_early();
    std::mutex announced_mu_;
    std::vector<Json> announced_;

    mutable std::mutex state_mu_;
    std::condition_variable ended_cv_;
    bool alive_ = false;
    bool started_ = false;
    std::optional<UtcTime> started_at_;
    std::set<std::string> warned_poll_values_;
    std::map<std::string, Attempts> attempts_;  // only orders that are waiting for another try
    std::set<std::string> given_up_;            // orders just given up, for the loop to record
    // Stopping: no new order starts, the one in hand goes on for at most STOP_GRACE with every wait cut
    // short; what did not go out stays pending in the journal for the next start.
    std::optional<std::chrono::steady_clock::time_point> stop_seen_;
    bool cut_by_stop_ = false;
    // Without a journal: when each printout (order, what, printer) first reached paper in this run.
    std::map<std::string, UtcTime> first_printed_;
    std::optional<UtcTime> reprint_of_;  // a printout of the order in hand reached paper before, first at this time
    // Printers that gave no status answer, and until when they are not asked again.
    std::map<std::string, std::chrono::steady_clock::time_point> quiet_printers_;

    // The journal, and what it said at start: whether there was a last run, its newest bill, and the
    // bills it left unfinished.
    std::unique_ptr<Journal> journal_;
    std::shared_ptr<FileLock> lock_;
    bool history_ = false;
    std::optional<UtcTime> mark_at_start_;
    std::set<std::string> unfinished_;
    bool caught_up_ = false;
    bool journal_warned_ = false;
    // Runs a journal write; a failure is said once and the work goes on.
    void journal_do(const std::function<void(Journal&)>& fn);
    bool open_journal();
    // Whether a bill stamped before this start is one settled while the agent was off, within the window.
    long long catch_up_minutes() const;
    bool catches_up(const std::string& id, const Json& stamp, const Timestamp& ts, UtcTime cutoff,
                    std::size_t& too_old);
    // At the first poll: the bills the last run left unfinished, then every bill settled since its newest.
    void catch_up(int width_chars, std::size_t& too_old);
    void consider(Json& row, UtcTime cutoff, int width_chars, std::size_t& too_old);
    void page_since(UtcTime mark, int width_chars, std::size_t& too_old);
    void advance_mark();
    std::optional<UtcTime> handled_newest_;  // in the poll in hand
    // One printout, written to the journal ahead of the paper; false when it reached paper before. The
    // caller holds the printer's lane. Waiting printouts for the printer go first. On failure it throws,
    // and the printout (its id in `id`) waits for its next try unless `fail_over` says the caller will
    // print it elsewhere first.
    bool print_one(const std::string& order_id, const std::string& stamp, const std::string& what,
                   const std::string& station, const std::string& key, const std::string& bytes, std::int64_t& id,
                   bool fail_over = false);
    // A station's ticket that failed, printed on the default printer under a banner naming the station;
    // false when there is no failover to try, or the default printer failed too (then `why` says so).
    bool fail_over(const std::string& order_id, const std::string& stamp, const std::string& station,
                   const std::string& default_key, const std::string& bytes, std::int64_t id, std::string& why);
    // A journal row for a printout of the bill in hand.
    JournalPrintout printout_row(const std::string& order_id, const std::string& stamp, const std::string& what,
                                 const std::string& station, const std::string& key, const std::string& bytes) const;
    // Failed, and waiting for its first try again (its failure time kept when it has one).
    void wait_for_retry(std::int64_t id, const std::string& why);
    // What the failure line adds about the printout's next tries.
    std::string waiting_note(std::int64_t id);
    std::optional<UtcTime> stamp_utc_;  // the bill in hand, read
    void take_stamp(const Json& order);

    // One lane per printer: a retry and a new printout never interleave, and a failed-over ticket is not
    // retried while its copy prints.
    std::mutex& lane(const std::string& key);
    std::mutex lanes_mu_;
    std::map<std::string, std::unique_ptr<std::mutex>> lanes_;
    PrintoutRetrier retrier(Journal& j);
    // The background tries: their own journal connection, woken when a printout fails or Retry now is asked.
    void run_retries();
    StopEvent retry_signal_;
    // Reprints: every printout marked, whatever the journal says; `only_` limits which.
    bool reprinting_ = false;
    std::string only_;
    int reprint_failures_ = 0;
    int reprint_printed_ = 0;
};

}  // namespace mb
