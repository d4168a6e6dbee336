/*
 * Keeps this agent's hold on a target's lease and books its printouts under it, by requests to the
 * backend's database. acquire() has to be called again before the hold runs out; it stores the
 * epoch that claim() and record() send along. For each printout, claim() comes before the sending
 * and record() after it, with the id the claim gave. held() reads an atomic moment that acquire()
 * sets and that a refusal or release() zeroes; the mutex guards just the copied state and is not
 * held during a request.
 */
#include "watcher/print_lease.hpp"

#include <random>

#include "core/loose.hpp"
#include "core/platform.hpp"

namespace mb {

namespace {
// Time lost between the request leaving and the database reading its clock is on the safe side; this
// keeps this computer's clock running a little fast from counting against it.
constexpr std::chrono::milliseconds MARGIN{1500};
}  // namespace

// The nonce sets apart two runs that happen to get the same process id, so a new run is not taken
// for the holder of the old run's lease.
std::string lease_holder_name() {
    std::random_device rd;
    char nonce[9];
    std::snprintf(nonce, sizeof nonce, "%08x", static_cast<unsigned>(rd()));
    return computer_name() + " · " + user_name() + " · " + std::to_string(current_pid()) + " · " + nonce;
}

PrintLease::PrintLease(BackendClient& sb, Target target, std::string holder, std::chrono::seconds term)
    : PrintLease(sb, sb, std::move(target), std::move(holder), term) {}

PrintLease::PrintLease(BackendClient& lease_sb, BackendClient& claims_sb, Target target, std::string holder,
                       std::chrono::seconds term)
    : sb_(lease_sb), claims_sb_(claims_sb), target_(std::move(target)), holder_(std::move(holder)), term_(term) {}

// Called from the catch blocks of claim() and record(), and does not return: a 401 or 403 ends the
// hold and becomes LeaseLost, while another error goes on as a BackendError and leaves the hold to
// run out on its own.
void PrintLease::refused(const BackendError& e) {
    // The fence answers as a refusal of the agent's role.
    if (e.status == 401 || e.status == 403) {
        // Lost for good: only a new taking holds it again.
        held_until_ = 0;
        throw LeaseLost(e.what(), false, e.status);
    }
    throw e;
}

PrintLease::State PrintLease::acquire() {
    bool mine;
    {
        std::lock_guard lk(state_mu_);
        mine = state_.mine;
    }
    if (!mine) {
        // How long the lease ran before: the agent that takes it reads the bills from there on.
        for (const Json& row : sb_.table("print_leases")
                                   .select("holder,expires_at")
                                   .eq("target_kind", target_.kind)
                                   .eq("target_id", target_.target_id)
                                   .execute()) {
            std::lock_guard lk(state_mu_);
            if (filled_text(row, "holder") != holder_) before_until_ = filled_text(row, "expires_at");
        }
    }
    // Taken before the request leaves, so a slow answer shortens the hold instead of stretching
    // it: with a 10 s term and the 1.5 s margin, an answer after 3 s leaves 5.5 s.
    const auto sent = now();
    const Json answer = sb_.write("POST", "rpc/acquire_print_lease",
                                  Json{{"p_target_kind", target_.kind},
                                       {"p_target_id", target_.target_id},
                                       {"p_holder", holder_},
                                       {"p_term_seconds", term_.count()}});
    // An unusable answer throws with the state and the hold unchanged: an earlier hold lasts until
    // its own moment and no longer.
    if (!answer.is_array() || answer.empty() || !answer[0].is_object())
        throw BackendError("The backend's print lease answered no lease.");
    const Json& row = answer[0];
    State s;
    s.holder = filled_text(row, "holder");
    s.epoch = row.value("epoch", std::int64_t{0});
    s.mine = row.value("granted", false) && s.holder == holder_;
    {
        std::lock_guard lk(state_mu_);
        state_ = s;
    }
    if (s.mine) held_until_ = (sent + term_ - MARGIN).time_since_epoch().count();
    else held_until_ = 0;
    return s;
}

void PrintLease::release() {
    std::int64_t epoch = 0;
    {
        std::lock_guard lk(state_mu_);
        if (!state_.mine) return;
        state_.mine = false;
        epoch = state_.epoch;
    }
    // The hold ends here before the database is told, so held() is already false when the release
    // lets another agent take the lease.
    held_until_ = 0;
    try {
        sb_.write("POST", "rpc/release_print_lease",
                  Json{{"p_target_kind", target_.kind}, {"p_target_id", target_.target_id}, {"p_holder", holder_},
                       {"p_epoch", epoch}});
    } catch (const BackendError&) {
        // It runs out by itself within its term.
    }
}

namespace {
// Mine: made by this holder, now or at an earlier try of the same printout.
PrintLease::Claim claim_of(const Json& row, const std::string& me) {
    PrintLease::Claim c;
    c.id = row.value("id", std::int64_t{0});
    c.holder = filled_text(row, "holder");
    c.outcome = filled_text(row, "outcome");
    c.printout = filled_text(row, "printout");
    c.mine = c.holder == me;
    return c;
}
}  // namespace

PrintLease::Claim PrintLease::claim(const std::string& order_id, const std::string& stamp, const std::string& printout) {
    Json made;
    try {
        // The conflict key includes the slot, so each printout of a bill is claimed by itself. A
        // duplicate is no error: the row is left as it is and an empty list comes back.
        made = claims_sb_.write("POST", "print_claims?on_conflict=target_kind,target_id,order_id,bill_stamp,printout",
                         Json{{"target_kind", target_.kind},
                              {"target_id", target_.target_id},
                              {"order_id", order_id},
                              {"bill_stamp", stamp},
                              {"printout", printout},
                              {"holder", holder_},
                              {"epoch", epoch()}},
                         "resolution=ignore-duplicates, return=representation");
    } catch (const BackendError& e) {
        refused(e);
    }
    if (made.is_array() && !made.empty()) return claim_of(made[0], holder_);
    // Claimed before: by whom, and what became of it.
    for (const Claim& c : claims_of(order_id, stamp))
        if (c.printout == printout) return c;
    throw BackendError("The backend's print claims neither took the claim nor hold it.");
}

void PrintLease::record(std::int64_t claim_id, bool printed) {
    try {
        // The row is addressed by its id; holder and epoch go along for the database to check.
        // Without a sure printout the outcome keeps the doubt, so a later holder does not read it
        // as surely unprinted.
        claims_sb_.write("PATCH", "print_claims?id=eq." + std::to_string(claim_id),
                  Json{{"outcome", printed ? "printed" : "may_have_printed"}, {"holder", holder_}, {"epoch", epoch()}},
                  "return=minimal");
    } catch (const BackendError& e) {
        refused(e);
    }
}

// Ordered by id, with other holders' claims included. A failed read stays a plain BackendError and
// does not end the hold.
std::vector<PrintLease::Claim> PrintLease::claims_of(const std::string& order_id, const std::string& stamp) {
    std::vector<Claim> out;
    for (const Json& row : claims_sb_.table("print_claims")
                               .select("id,holder,outcome,printout")
                               .eq("target_kind", target_.kind)
                               .eq("target_id", target_.target_id)
                               .eq("order_id", order_id)
                               .eq("bill_stamp", stamp)
                               .order("id")
                               .execute())
        out.push_back(claim_of(row, holder_));
    return out;
}

std::string PrintLease::oldest_claimed_stamp() {
    // The database sorts and cuts to one row, so the loop returns at its first pass or is not
    // entered.
    for (const Json& row : claims_sb_.table("print_claims")
                               .select("bill_stamp")
                               .eq("target_kind", target_.kind)
                               .eq("target_id", target_.target_id)
                               .order("bill_stamp")
                               .limit(1)
                               .execute())
        return filled_text(row, "bill_stamp");
    return {};
}

}  // namespace mb
