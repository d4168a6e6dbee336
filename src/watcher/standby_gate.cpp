#include "watcher/standby_gate.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "core/activity_log.hpp"
#include "core/timestamp.hpp"

namespace mb {

std::string holder_computer(const std::string& holder) {
    const std::string c = outside_text(holder.substr(0, holder.find(" · ")), 64);
    return c.empty() ? "another computer" : c;
}

StandbyGate::StandbyGate(BackendClient& lease_sb, BackendClient& claims_sb, Target target, std::string holder,
                         std::chrono::seconds term, Emit emit)
    : lease_(lease_sb, claims_sb, std::move(target), std::move(holder), term), emit_(std::move(emit)) {}

SendResult StandbyGate::send(const JournalPrintout& claimed, const std::function<SendResult()>& send) {
    if (claimed.asked) return send();
    std::optional<PrintLease::Claim> claim;
    {
        // Claimed between the agents before it goes: whoever takes over knows it may be on paper.
        std::lock_guard lk(claims_mu_);
        SendResult refused;
        refused.outcome = SendResult::held;
        if (!lease_.held()) {
            refused.why = "this agent no longer holds the print lease";
            return refused;
        }
        try {
            claim = lease_.claim(claimed.order_id, claimed.stamp, claimed.slot);
        } catch (const BackendError& e) {
            refused.why = std::string("the print claim could not be made (") + e.what() + ")";
            return refused;
        }
        // The claim took a round trip: the lease must still hold as the bytes go.
        if (!lease_.held()) {
            refused.why = "this agent no longer holds the print lease";
            return refused;
        }
    }
    const SendResult r = send();
    if (claim->mine && r.outcome != SendResult::not_sent && r.outcome != SendResult::held) {
        std::lock_guard lk(claims_mu_);
        try {
            lease_.record(claim->id, r.outcome == SendResult::printed);
        } catch (const BackendError&) {
            // Left without an outcome, the next holder prints it under REPRINT?.
        }
    }
    return r;
}

void StandbyGate::judge(BillPlan& plan, UtcTime now) {
    std::vector<PrintLease::Claim> claims;
    try {
        std::lock_guard lk(claims_mu_);
        claims = lease_.claims_of(plan.order_id, plan.stamp);
    } catch (const BackendError&) {
        // Not known: all of it may be on paper.
        plan.maybe_elsewhere = now;
        return;
    }
    std::vector<PlannedPrintout> keep;
    for (PlannedPrintout& p : plan.printouts) {
        const std::string slot = slot_of(p.what, p.dishes);
        const auto c = std::find_if(claims.begin(), claims.end(), [&](const PrintLease::Claim& each) { return each.printout == slot; });
        if (c != claims.end() && c->outcome == "printed") {
            emit_("   ✔ " + std::string(p.what == "receipt" ? "The receipt" : p.station + "'s ticket") + " of Order #" +
                      plan.order_id + " was printed by the agent on " + holder_computer(c->holder) + "; it is not printed again.",
                  "info");
            continue;
        }
        if (c != claims.end()) p.maybe_elsewhere = now;
        keep.push_back(std::move(p));
    }
    plan.printouts = std::move(keep);
}

void StandbyGate::judge_leftovers(Journal& j, UtcTime now) {
    try {
        std::map<std::pair<std::string, std::string>, std::optional<std::vector<PrintLease::Claim>>> claims;
        for (const std::string& key : j.queued_printers())
            for (const JournalPrintout& row : j.queue_for(key)) {
                if (row.asked) continue;
                auto& known = claims[{row.order_id, row.stamp}];
                if (!known) {
                    try {
                        std::lock_guard lk(claims_mu_);
                        known = lease_.claims_of(row.order_id, row.stamp);
                    } catch (const BackendError&) {
                        // Not known: it may be on paper.
                        known = std::vector<PrintLease::Claim>{{0, false, "", "may_have_printed", row.slot}};
                    }
                }
                for (const PrintLease::Claim& c : *known) {
                    if (c.printout != row.slot || c.mine) continue;
                    if (c.outcome == "printed") {
                        j.printed(row.id, now);
                        emit_("   ✔ " + printout_title(row) + " was printed by the agent on " + holder_computer(c.holder) +
                                  "; it is not printed again.",
                              "info");
                    } else {
                        j.may_have_printed_elsewhere(row.id, now);
                    }
                    break;
                }
            }
    } catch (const JournalError& e) {
        emit_(std::string("⚠ What this agent still owes could not be checked against the other agents' claims: ") + e.what(),
              "warn");
    }
}

UtcTime StandbyGate::reads_from(UtcTime usual, UtcTime now, std::chrono::minutes catch_up, std::chrono::seconds term) {
    // Every printout under the lease is claimed first: from the oldest claim on, what any agent put on paper
    // is known, and what none did (its printer was down, its till went) is this one's. Without a claim yet,
    // from the lease's last renewal before this run took it.
    std::optional<UtcTime> anchor;
    try {
        std::lock_guard lk(claims_mu_);
        if (const auto at = parse_iso8601(lease_.oldest_claimed_stamp())) anchor = at->utc();
    } catch (const BackendError&) {
        return usual;
    }
    if (!anchor)
        if (const auto until = lease_.held_before_until())
            if (const auto at = parse_iso8601(*until))
                anchor = at->utc() - std::chrono::duration_cast<std::chrono::microseconds>(term);
    if (!anchor) return usual;
    return std::min(usual, std::max(*anchor, now - std::chrono::duration_cast<std::chrono::microseconds>(catch_up)));
}

}  // namespace mb
