#pragma once
// Which bills the watcher takes on, and when: the seen stamps, the start's cut-off, the mark that
// carries over a restart, the catch-up of bills settled while the agent was off, and the tries of a bill
// a passing backend fault handed back. What then happens to the bill's printouts is the owner's.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/timestamp.hpp"
#include "watcher/journal.hpp"
#include "watcher/printout_owner.hpp"

namespace mb {

// The backend as the watcher reads it.
class BillSource {
public:
    virtual ~BillSource() = default;
    // The `n` bills with the newest stamps, newest first.
    virtual std::vector<Json> newest(int n) = 0;
    // Bills after (stamp, id) in (stamp, id) order, at most `n`; with an empty id, from `stamp` on.
    // An empty stamp: from the first bill on.
    virtual std::vector<Json> after(const std::string& stamp, const std::string& id, int n) = 0;
    virtual std::vector<Json> bill(const std::string& order_id) = 0;
    // The backend's clock now, as far as its answers tell.
    virtual UtcTime present() = 0;
};

// A bill taken on, for the dispatcher.
struct TakenBill {
    Json& row;
    std::string id, stamp;
    std::optional<UtcTime> stamp_utc;
    UtcTime taken_on;
    std::optional<UtcTime> mark;  // the mark moves here with the bill's record
};

// What became of a bill handed to the dispatcher.
struct BillOutcome {
    enum Kind {
        recorded,     // its printouts are recorded (or it had none): the owner finishes it
        handed_back,  // a passing fault before anything was recorded: tried again later
        failed,       // a fault that trying again cannot mend: it prints again only when sent again
        cut_by_stop,  // the agent is stopping: the next start takes it
    } kind = recorded;
    std::string why;
    // Handed back because the journal was held or troubled, not the backend: tried again at each poll,
    // and it does not count as a try.
    bool journal = false;
};

class BillWatch {
public:
    struct Options {
        int poll_rows = 20;
        int page = 100;
        // A bill handed back is tried again after these waits (the last repeats), until this long after
        // its first failure; then it is given up.
        std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(5), std::chrono::seconds(15),
                                                     std::chrono::seconds(45), std::chrono::minutes(2),
                                                     std::chrono::minutes(5)};
        std::chrono::milliseconds give_up_after{std::chrono::minutes(30)};
        const OwnerClock* clock = nullptr;
    };
    using Emit = std::function<void(const std::string& line, const std::string& level)>;

    // `journal` may be null: nothing is kept across a restart.
    BillWatch(Journal* journal, Emit emit, std::function<AgentSettings()> settings, Options options);

    // After connecting. `cutoff`: bills stamped before it were settled before this start, on the backend's
    // clock. With a source, its newest bill is read too: anything met later that sorts after it was
    // settled since, whatever the clocks say. Reads what the journal says of the last listener; a first
    // start leaves its mark. Throws what the source throws.
    void begin(UtcTime cutoff, BillSource* source = nullptr);
    bool history() const { return history_; }

    // One poll (the first also catches up): each bill that is due is handed to `handle`, oldest first.
    // Throws what the source throws; a bill handed to `handle` before that is not lost.
    void poll(BillSource& source, const std::function<BillOutcome(TakenBill&)>& handle);

    // Whether a bill announced with this stamp could print now: its reads are worth starting early.
    bool could_print(const std::string& id, const Json& stamp) const;
    // The stamp last acted on for an order.
    std::optional<Json> seen(const std::string& id) const;

    // A bill handed back and not yet recorded: when it was taken on, and why its last try failed.
    struct HeldBill {
        std::string id, stamp;
        UtcTime taken_on;
        std::string why;
        bool journal = false;  // the journal, not the backend, held it back
    };
    std::vector<HeldBill> held_back() const;

private:
    enum class Phase { start, poll, page };
    struct Tries {
        std::string stamp;
        int failures = 0;
        Steady first, next;
        std::string why;  // of the last failure
        bool journal = false;
    };
    void consider(BillSource& source, Json& row, Phase phase, const std::function<BillOutcome(TakenBill&)>& handle);
    void catch_up(BillSource& source, const std::function<BillOutcome(TakenBill&)>& handle);
    void page_since(BillSource& source, const std::string& from, Phase phase,
                    const std::function<BillOutcome(TakenBill&)>& handle);
    void handed_back(const std::string& id, const std::string& stamp, std::optional<UtcTime> stamp_utc,
                     const BillOutcome& o);
    Steady now_steady() const;
    UtcTime now_wall() const;

    Journal* journal_;
    Emit emit_;
    std::function<AgentSettings()> settings_;
    Options options_;
    OwnerClock real_clock_;
    UtcTime cutoff_{};
    bool history_ = false;
    std::optional<UtcTime> mark_at_start_;
    std::set<std::string> unfinished_;  // bills the last run left pending
    bool back_soon_ = false;            // the last listener polled less than catch_up_minutes ago
    std::vector<std::pair<std::string, std::string>> too_old_bills_;  // id, stamp: said once, then kept
    std::optional<UtcTime> start_mark_;  // how far the start's catch-up went
    bool caught_up_ = false;
    bool baseline_ = false;        // the first poll is through: a bill met later is new
    std::optional<UtcTime> floor_;  // the oldest stamp of the last poll, when it was full
    std::optional<std::pair<UtcTime, std::string>> newest_at_start_;  // the newest bill at connect
    bool after_start(UtcTime at, const std::string& id) const;
    std::map<std::string, Json> seen_;
    std::map<std::string, UtcTime> first_seen_;  // when each stamp in hand was first taken on
    std::map<std::string, Tries> tries_;
    std::size_t too_old_ = 0;
    std::optional<UtcTime> present_;  // the backend's clock at this poll
};

}  // namespace mb
