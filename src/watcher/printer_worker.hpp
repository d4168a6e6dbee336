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
#include "core/file_lock.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/timestamp.hpp"
#include "printers/discovered_printer.hpp"
#include "printers/printer_status.hpp"
#include "printers/printer_word.hpp"
#include "render/gray_image.hpp"
#include "watcher/backend_bills.hpp"
#include "watcher/bill_watch.hpp"
#include "watcher/journal.hpp"
#include "watcher/listening.hpp"
#include "watcher/logo_cache.hpp"
#include "watcher/printer_health.hpp"
#include "watcher/presence.hpp"
#include "watcher/print_lease.hpp"
#include "watcher/standby_gate.hpp"
#include "watcher/printout_owner.hpp"

namespace mb {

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

// Something the operator should hear of while the window is out of the way, said once when it happens.
struct Notice {
    // "printer_down" (a printer did not take a printout, or did not answer a look), "printer_needs" (a
    // printer said it needs someone: paper out…), "printer_back" (one that did prints again), "overdue" (a
    // bill's printout not on paper overdue_seconds after it came in, and why), "failover", "tries_ended",
    // "instant_off", "standby" (another agent prints for the target), "took_over" (this one prints now).
    std::string kind;
    std::string printer;  // the printer's name; empty for instant printing
    std::string text;     // one line, outside text made safe and cut to 300 characters
};

struct WorkerOptions {
    std::chrono::milliseconds second{1000};  // the length of one poll_seconds unit
    BackendTimeouts timeouts{};
    // An order that failed on a passing backend fault before anything was recorded is tried again after
    // these waits (the last one repeats), until this long after its first failure; then it is given up.
    // Polls in between (woken early, or every second) do not count as tries.
    std::vector<std::chrono::milliseconds> order_retry_waits{std::chrono::seconds(5), std::chrono::seconds(15),
                                                             std::chrono::seconds(45), std::chrono::minutes(2),
                                                             std::chrono::minutes(5)};
    std::chrono::milliseconds order_give_up_after{std::chrono::minutes(30)};
    // Issue an order's independent reads together; off, each read waits for the one before (as measured before).
    bool parallel_reads = true;
    // The print journal: what was handled and printed, kept across restarts, so bills settled while the
    // agent was off print at start and nothing is printed twice unmarked. Empty: kept in memory only, and
    // only bills settled after the start print.
    std::filesystem::path state_path;
    // The lock that makes this the one listener on that journal, when the caller took it already.
    std::shared_ptr<FileLock> listener_lock;
    // Before each printout to a printer reached directly, ask it (DLE EOT) for at most this long whether
    // it can print, and after it, whether it printed, for at most printer_confirm_wait. 0: neither, and
    // the bytes taken are the printout, as a test with a printer that never answers wants.
    std::chrono::milliseconds printer_status_wait{0};
    std::chrono::milliseconds printer_confirm_wait{std::chrono::seconds(10)};
    // While listening, the printers in use that have nothing to print are looked at this often (and once
    // at the start), when printer_status_wait asks printers at all: a printer that needs someone is seen
    // before a bill meets it, and one back is said.
    std::chrono::milliseconds printer_look_every{std::chrono::seconds(30)};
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
    // The journal's durability and how long to wait for another program that holds it.
    Journal::Options journal{};
    // Called on the worker's threads; must not wait.
    std::function<void(const Notice&)> on_notice;
    // Where the agents of every user of this computer share one lock per backend and target, so two
    // agents for one storefront never both print: the later stands by until the first stops. Empty: no
    // such lock (a test of one agent); the program's listener uses shared_lock_dir().
    std::filesystem::path storefront_lock_dir;
    // Bills settled this long before a standing-by agent takes over print under REPRINT?: the agent that
    // stopped may have printed them, and nothing tells which.
    std::chrono::milliseconds takeover_window{std::chrono::seconds(60)};
    // How often an agent that stands by tries the lock.
    std::chrono::milliseconds standby_check{std::chrono::seconds(1)};
    // With the standby on: the print lease's term; it is renewed three times in each, and one that stands
    // by tries to take it as often.
    std::chrono::seconds lease_term{10};
    // Without the standby, with wake-ups on: how long a start waits to hear who else listens for the
    // target before it prints, and how long the agent another stands by for must be gone from the
    // channel's presences before that one takes over.
    std::chrono::milliseconds presence_wait{std::chrono::seconds(5)};
    std::chrono::milliseconds presence_gone_for{std::chrono::seconds(60)};
};

// The lock every agent of this computer takes for one backend and target, in `dir`.
std::filesystem::path storefront_lock_path(const std::filesystem::path& dir, const std::string& backend_url,
                                           const Target& target);

// Another process listens with the same journal.
struct AlreadyListening : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// No journal and no lock can be had where the settings are (a read-only folder): no listening.
struct CannotListen : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Makes the caller the one listener on this journal; throws AlreadyListening, whose message says who is,
// or CannotListen when the lock cannot be made at all.
std::shared_ptr<FileLock> lock_listener(const std::filesystem::path& journal);

// How long the program gives a printer to answer a status question: about a second.
inline constexpr std::chrono::milliseconds PRINTER_STATUS_WAIT{1000};

class PrinterWorker;
// The program's listener, the one way the window and --headless make it: the journal beside the settings
// file and the lock that makes it the one listener on it, the printers asked how they are, wake-ups from
// the backend. Not started. Throws AlreadyListening or CannotListen.
std::shared_ptr<PrinterWorker> make_listener(std::shared_ptr<Settings> cfg, std::shared_ptr<LogQueue> log,
                                             const std::vector<DiscoveredPrinter>& printers,
                                             std::function<void(const Notice&)> on_notice = {});

// The background watcher: polls the target's orders and hands each new bill to the dispatcher, which
// hands its printouts to the printout owner. Made with create(); the thread holds its own reference, so
// dropping the handle is safe. A worker that is not started is a desk: the window's actions and the
// terminal print through it at once.
class PrinterWorker : public std::enable_shared_from_this<PrinterWorker> {
public:
    static std::shared_ptr<PrinterWorker> create(std::shared_ptr<Settings> cfg, std::shared_ptr<LogQueue> log,
                                                 const std::vector<DiscoveredPrinter>& discovered,
                                                 WorkerOptions options = {});
    virtual ~PrinterWorker();

    // Runs `run` on a detached background thread; never keeps the process alive. A second call does nothing.
    void start();
    void stop();
    bool is_alive() const;
    // Ended by itself because the settings cannot work (no backend address, no or an unknown Printer
    // Agent ID, a key the backend refuses): starting again changes nothing until they are fixed.
    bool ended_for_configuration() const { return config_error_; }
    // How long the order in hand may go on after stop().
    static constexpr std::chrono::seconds STOP_GRACE{10};
    // For callers that want to know the thread has ended; false on time-out.
    bool wait_ended(std::chrono::milliseconds timeout);

    void emit(const std::string& message, const std::string& level = "info");
    // Several lines that stay together in the log.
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

    // The dispatcher: reads, logs and renders one newly billed order, and hands its printouts to the
    // owner. Never throws; what became of the bill is last_outcome().
    virtual void _handle_order(Json& order, int width_chars);
    void _log_order_details(const Json& order, const std::vector<Json>& items, double total);
    const BillOutcome& last_outcome() const { return outcome_; }

    // The Printouts tab's Retry now: a listening worker tries them on its printers' queues now.
    void retry_now(const std::vector<std::int64_t>& ids);
    // Reprints one order from the backend now, as the routing says today; `only` is empty, "receipt", or
    // a station's printer name (any case). A line per printout; true when all printed.
    bool reprint_order(const std::string& order_id, const std::string& only = "");
    // Prints one printout from the journal again; true when it printed (a listening worker: when queued).
    bool reprint_printout(std::int64_t id);
    // For a worker that is not listening: tries these printouts now, here; returns how many did not print.
    int retry_printouts(const std::vector<std::int64_t>& ids);
    // Printers a listening worker knows are down.
    std::vector<DownPrinter> down_printers() const;
    // How the printers in use were last seen (a listening worker's).
    std::vector<PrinterLook> printer_looks() const { return health_.looks(); }
    // Since when the listening worker's polls of the backend fail, while they do.
    std::optional<UtcTime> backend_down_since() const;
    // Whether bills print as the backend announces them: nothing until Realtime said either way.
    std::optional<bool> instant_printing() const;
    // While another agent prints for this target and this one stands by: who it is ("Agent on TILL-1
    // (since 09:12)").
    std::optional<std::string> standing_by() const;
    // The agents listening for this target as the backend's Realtime presences last showed them, this one
    // among them; empty while they are not known (wake-ups off, or not joined yet).
    std::vector<ListeningAgent> listening_agents() const;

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
    std::optional<Target> target_;
    std::unique_ptr<BackendClient> sb_;
    std::unique_ptr<LogoCache> logos_;
    WorkerOptions options_;
    BillOutcome outcome_;

    // One printer looked at: its status, or its print system's word.
    virtual PrinterSeen look_at(const std::string& key);
    // Reads, logs, routes and renders one order; the printouts it makes, not yet handed to anyone.
    virtual BillPlan plan_bill(Json& order, int width_chars, const std::string& only = "", bool reprint = false);

private:
    // Characters no font could draw, each named once in the log.
    void name_missing_characters();
    std::string station_name(const std::string& key, const std::string& unknown) const;
    // A printer key as the lines name it (key_label).
    std::string printer_label(const std::string& key) const;
    // How long printers reached directly are given to answer and to confirm.
    PrinterWaits printer_waits() const;
    // After a printout that was taken: a warn line when the printer or its queue will not print it.
    void warn_if_stuck(const std::string& key, const std::string& station);
    std::optional<GrayImage> load_logo(const VendorBundle& bundle);

    // The owner of this worker's printouts, made on first use: a listener's, or a desk's.
    PrintoutOwner& owner();
    PrintoutOwner::Hooks owner_hooks();
    // Lines of the printouts' results, with the order named when another order's lines came between.
    void emit_result(const std::string& order, const std::vector<std::string>& lines, const std::string& level);
    std::mutex emit_mu_;
    std::string last_block_order_;

    std::string agent_id() const;
    // Seconds to wait before the next poll, read afresh; a bad value is said once.
    long long next_wait_seconds();
    void poll_once();
    // One listening run; true when it lost the print lease and should stand by on a fresh start.
    bool run_once();
    // The Realtime listener for the target, or nothing when wake-ups are off.
    std::unique_ptr<RealtimeListener> start_realtime(const Json& snap);
    void emit_realtime_lines();
    mutable std::mutex realtime_mu_;
    std::optional<bool> instant_;  // under realtime_mu_
    void notice(const std::string& kind, const std::string& printer, const std::string& text);
    std::vector<std::pair<std::string, std::string>> realtime_lines_;  // level, line: the mode changes not yet written
    // Orders a Realtime event announced with a bill stamp, for their reads to start with the next poll.
    void announce(const Json& record);
    void read_announced_early();
    std::mutex announced_mu_;
    std::vector<Json> announced_;

    mutable std::mutex state_mu_;
    std::condition_variable ended_cv_;
    bool alive_ = false;
    std::atomic<bool> config_error_{false};
    bool started_ = false;
    std::optional<UtcTime> started_at_;
    std::optional<UtcTime> backend_down_since_;  // under state_mu_
    // The lock of this backend and target on this computer: taken at once, or stood by for until the
    // agent that holds it stops. False when this one was stopped meanwhile. `took_over`: it stood by.
    bool print_for_target(bool& took_over);
    std::unique_ptr<FileLock> storefront_lock_;  // on the worker's thread
    // With the standby on: the target's print lease in the backend, held or stood by for; false when this
    // one was stopped meanwhile. `took_over`: it stood by first.
    bool hold_print_lease(bool& took_over);
    // Ends the renewals and lets a held lease go.
    void stop_lease();
    void say_lease_lost();
    std::atomic<bool> lease_lost_said_{false};
    // Taking over under the lease: what the last holder claimed and confirmed is not printed again, what it
    // claimed without an outcome prints under REPRINT?.
    void judge_by_claims(BillPlan& plan);
    // The same for what this journal still owes from an earlier run, before anything of it goes out.
    void judge_leftovers();
    std::unique_ptr<BackendClient> lease_sb_;   // its own connection: renewals run on a thread of their own
    std::unique_ptr<BackendClient> claims_sb_;  // the claims' and outcomes', one at a time
    std::unique_ptr<StandbyGate> gate_;         // the lease and claims: set before lease_ready_, dropped once the lanes ended
    std::atomic<bool> lease_required_{false}, lease_ready_{false};
    std::thread lease_thread_;
    std::mutex lease_end_mu_;
    std::condition_variable lease_end_cv_;
    bool lease_end_ = false;  // under lease_end_mu_
    std::optional<std::string> standing_by_;     // under state_mu_
    // Who else listens, from the Realtime channel's presences; under presence_mu_, as is me_.
    mutable std::mutex presence_mu_;
    PresenceBook presence_;
    ListeningAgent me_;
    bool presence_changed_ = false;
    // Without the standby: print, hold (a start not yet told who else listens), stand by for another that
    // prints, or take over from one gone for presence_gone_for. The worker's thread only, as is what follows.
    enum class PresenceStep { print, hold, stand_by, take_over };
    PresenceStep presence_step(RealtimeListener& realtime, std::chrono::steady_clock::time_point hold_until);
    void announce_presence(RealtimeListener& realtime, bool prints);
    // The agents seen, kept in the journal for --printouts once they change.
    void keep_agents_seen(Listening& run);
    bool presence_decided_ = false;
    std::optional<ListeningAgent> presence_for_;            // the agent this one stands by for
    std::optional<std::chrono::steady_clock::time_point> presence_gone_;
    std::optional<UtcTime> presence_last_seen_;             // that agent, printing, on this computer's clock
    // For the next run: it took over (`second`, this computer's clock) from one last seen at `first`.
    std::optional<std::pair<UtcTime, UtcTime>> presence_takeover_;
    // A read of the backend failed, or passed: the header's word and one line when it answers again.
    void backend_failed();
    void backend_answered();
    std::set<std::string> warned_settings_;

    // The journal, the owner and the bill watch of this run: a listener's (made and dropped on this
    // worker's thread), or a desk's (made on first use). The window's thread holds it while it asks.
    std::shared_ptr<Listening> run_;
    mutable std::mutex owner_mu_;  // run_ set and dropped under it
    std::shared_ptr<Listening> current_run() const;
    bool listening_ = false;
    int width_chars_ = 48;  // the bill in hand's, for its planning
    ListeningParts listening_parts(PrintoutOwner::Mode mode);

    // How the printers in use were last seen: looked at while idle, told by each printout.
    PrinterHealth health_;
};

}  // namespace mb
