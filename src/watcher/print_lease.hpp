#pragma once
// The standby's lease and claims in the backend's own database (docs/backend/standby.sql, which the
// manager runs), through PostgREST: one agent holds a target's lease and prints; another takes it only
// once it ran out, on the database's clock, and each taking raises the epoch. A printout is claimed
// under the epoch before it is sent and its outcome recorded after; the database refuses either from a
// holder whose lease was taken, so one that was paused or cut off cannot print.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_client.hpp"
#include "watcher/backend_bills.hpp"

namespace mb {

// The database refused a claim or an outcome: this agent's lease was taken.
struct LeaseLost : BackendError {
    using BackendError::BackendError;
};

class PrintLease {
public:
    PrintLease(BackendClient& sb, Target target, std::string holder, std::chrono::seconds term = std::chrono::seconds(10));
    // The lease through `lease_sb`, the claims through `claims_sb`: a renewal never waits behind a claim
    // of a backend that stopped answering, so the lease's loss is known in time.
    PrintLease(BackendClient& lease_sb, BackendClient& claims_sb, Target target, std::string holder,
               std::chrono::seconds term = std::chrono::seconds(10));

    struct State {
        std::string holder;  // who holds it now
        std::int64_t epoch = 0;
        bool mine = false;
    };
    // Takes or renews the lease. Held, when it is ours, until the moment the request went out plus the
    // term less a margin, on this computer's monotonic clock: earlier than the database lets anyone
    // else take it. Throws BackendError.
    State acquire();
    // Lets go at once, so the agent that stands by need not wait for the term to run out.
    void release();
    // Asked from any thread, without waiting for a renewal under way.
    bool held() const { return now().time_since_epoch().count() < held_until_.load(); }
    // The monotonic clock the term is counted on: this computer's unless a simulation brings its own.
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    void set_clock(Now now) { now_ = std::move(now); }
    // Held no longer, at once (the database refused a claim: another holds it).
    void drop() { held_until_ = 0; }
    State state() const {
        std::lock_guard lk(state_mu_);
        return state_;
    }
    const std::string& holder() const { return holder_; }

    struct Claim {
        std::int64_t id = 0;
        bool mine = false;      // made by this holder (now, or at an earlier try): it records the outcome
        std::string holder;     // who made it
        std::string outcome;    // "printed", "may_have_printed", or empty when none was recorded
        std::string printout;   // its slot
    };
    // Claims one printout of a bill's stamp (`printout`: its slot) before it is sent. Claimed before, it
    // says by whom and with what outcome. Throws LeaseLost when the lease was taken.
    Claim claim(const std::string& order_id, const std::string& stamp, const std::string& printout);
    // Records what became of a claimed printout. Throws LeaseLost when the lease was taken.
    void record(std::int64_t claim_id, bool printed);
    // Every claim of a bill's stamp, as the last holders left them.
    std::vector<Claim> claims_of(const std::string& order_id, const std::string& stamp);
    // The oldest bill stamp any holder claimed a printout of, as written; empty when none did.
    std::string oldest_claimed_stamp();
    // Until when the lease ran before this holder first asked for it in this run (another's, or an earlier
    // run's): the last moment an agent printed under it. Read at each try while it is not ours.
    std::optional<std::string> held_before_until() const {
        std::lock_guard lk(state_mu_);
        return before_until_;
    }

private:
    [[noreturn]] void refused(const BackendError& e);
    std::chrono::steady_clock::time_point now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
    Now now_;
    std::int64_t epoch() const {
        std::lock_guard lk(state_mu_);
        return state_.epoch;
    }
    BackendClient& sb_;         // the lease's requests: one at a time, from its holder's renewals
    BackendClient& claims_sb_;  // the claims' requests: one at a time, by the caller's lock
    Target target_;
    std::string holder_;
    std::chrono::seconds term_;
    mutable std::mutex state_mu_;
    State state_;  // under state_mu_
    std::optional<std::string> before_until_;  // under state_mu_
    std::atomic<std::chrono::steady_clock::rep> held_until_{0};
};

// A holder's name for the lease: this computer, this user, this process, and a nonce.
std::string lease_holder_name();

}  // namespace mb
