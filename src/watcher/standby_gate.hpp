#pragma once
// The standby's word on the print path, in one place: whether this agent may print now, the claim a
// printout makes before it goes and the outcome it records after, and which printouts of a bill, or of
// what the journal still owes, another agent put on paper. The program's listener renews the lease on a
// thread of its own; the print-path simulation steps it on its own clock over a backend of its own.
#include <functional>
#include <mutex>
#include <string>

#include "printers/print_job.hpp"
#include "watcher/journal.hpp"
#include "watcher/print_lease.hpp"
#include "watcher/printout_owner.hpp"

namespace mb {

// The computer a lease holder's name starts with ("TILL-1 · pos · 812 · 3fa2…"), made safe.
std::string holder_computer(const std::string& holder);

class StandbyGate {
public:
    using Emit = std::function<void(const std::string& line, const std::string& level)>;
    // The lease through `lease_sb`, the claims through `claims_sb`.
    StandbyGate(BackendClient& lease_sb, BackendClient& claims_sb, Target target, std::string holder,
                std::chrono::seconds term, Emit emit);

    PrintLease& lease() { return lease_; }
    bool held() const { return lease_.held(); }

    // The printer port under the lease: claimed before it goes (held back, not sent, while the lease is
    // not this agent's or the claim cannot be made), its outcome recorded after. Reprints the operator
    // asked for go as asked.
    SendResult send(const JournalPrintout& claimed, const std::function<SendResult()>& send);
    // A bill from before this agent held the lease: what another confirmed on paper is dropped, what it
    // claimed without an outcome may be on paper (REPRINT?); when the claims cannot be read, all of it may.
    void judge(BillPlan& plan, UtcTime now);
    // The same for what the journal still owes from an earlier run, before any of it goes out.
    void judge_leftovers(Journal& journal, UtcTime now);
    // Where a run that has just taken the lease starts to read bills (the backend's clock): its own start
    // (`usual`), or earlier, from the oldest bill any holder claimed (every printout under the lease is
    // claimed before it goes), or without a claim yet from the lease's last renewal before, within
    // `catch_up` of `now`. What another printed there is judged by the claims; what none did (a printer
    // down, both tills off, a till gone with it in its journal) is this one's. Nothing known: `usual`.
    UtcTime reads_from(UtcTime usual, UtcTime now, std::chrono::minutes catch_up, std::chrono::seconds term);

private:
    PrintLease lease_;
    Emit emit_;
    std::mutex claims_mu_;  // one request of the claims' at a time
};

}  // namespace mb
