#pragma once
// One run of the listener, without threads or a loop of its own: the journal and its lock, the printout
// owner and the bill watch, and what carries a bill from one to the other. The program's listener runs
// it from its loop, the window and the terminal as a desk, and the print-path simulation steps it with
// its own clocks, backend and printers; so all three run the same road from a bill to its printouts.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/agent_settings.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"
#include "core/timestamp.hpp"
#include "watcher/bill_watch.hpp"
#include "watcher/journal.hpp"
#include "watcher/printout_owner.hpp"

namespace mb {

struct ListeningParts {
    // The journal; empty: one in memory, so only bills settled after the start print.
    std::filesystem::path journal;
    Journal::Options journal_options{};
    // The lock that makes this the one listener on that journal, when the caller took it already.
    std::shared_ptr<FileLock> lock;
    // The printer port and the owner's other ways out; its mode (listener, stepped or desk), clock and
    // claimant.
    PrintoutOwner::Hooks hooks;
    PrintoutOwner::Options owner;
    BillWatch::Options watch;
    std::function<AgentSettings()> settings;
    std::function<void(const std::string& line, const std::string& level)> emit;
    // Something the operator should hear of with the window closed (a bill overdue).
    std::function<void(const std::string& kind, const std::string& text)> notice;
    // Sees the journal as soon as it is open, before this run writes to it (a simulation arms its crashes).
    std::function<void(Journal&)> opened;
    // Reads, logs, routes and renders one bill the watch took on (the dispatcher's planning).
    std::function<BillPlan(Json& order)> plan;
};

class Listening {
public:
    explicit Listening(ListeningParts parts);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    // A listener: takes the lock, opens the journal (saying a damaged or missing one), reads the record
    // of earlier versions, settles what the last run left sending, and starts the owner's lanes. False,
    // with its line, when it cannot listen.
    bool open();
    // A desk: the listener's journal where there is one (made if need be; a first listening start
    // still counts as one), no lock, nothing recovered.
    void attach();

    // Connected to the backend: bills stamped from `cutoff` on (the backend's clock) print, and so does
    // whatever sorts after the source's newest bill now. Throws what the source throws; not connected
    // then, so the next try starts again.
    void connect(UtcTime cutoff, BillSource& source);
    // Before connect, when this agent takes over from another that printed for the target until `at`
    // (the backend's clock): bills from `since` on print, those stamped before `at` under REPRINT?, for the
    // other may have printed them. What this journal knew from before `since` is not caught up: the
    // other printed it.
    void take_over(UtcTime since, UtcTime at);
    // Where the agents keep a record between them (the standby's claims): each bill stamped before `at`
    // is judged by it (`judge` drops what another put on paper, marks what it may have), whatever this
    // journal remembers.
    void judge_before(UtcTime at, std::function<void(BillPlan&)> judge);
    bool connected() const { return watch_ != nullptr; }
    // One poll: each bill due is planned and handed to the owner, oldest first, until `stopping`.
    // Throws what the source throws.
    void poll(BillSource& source, const std::function<bool()>& stopping);
    // Bills handed back and still not recorded overdue_seconds after they came in: one line and one
    // notice each, with why. `backend_down_since`: while polls fail.
    void say_overdue(std::optional<UtcTime> backend_down_since, UtcTime now);
    // Ends the owner's threads once what is being sent is through; a line for each order whose printouts
    // were cut short (they print at the next start). The journal and the lock go with this object.
    void stop();

    Journal& journal() { return *journal_; }
    PrintoutOwner& owner() { return *owner_; }
    const PrintoutOwner& owner() const { return *owner_; }
    BillWatch* watch() { return watch_.get(); }
    const BillWatch* watch() const { return watch_.get(); }
    // What became of the last bill handed to the planning.
    const BillOutcome& last_outcome() const { return outcome_; }
    // One bill: planned and handed to the owner. `taken_on`, `mark`: as the watch took it on.
    BillOutcome handle(Json& order, std::optional<UtcTime> taken_on, std::optional<UtcTime> mark);

private:
    void emit(const std::string& line, const std::string& level) const;
    void make_owner();
    // The record of printed bills of earlier versions, read once into the journal and kept aside.
    bool import_old_record();

    ListeningParts parts_;
    std::shared_ptr<FileLock> lock_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<PrintoutOwner> owner_;
    std::unique_ptr<BillWatch> watch_;
    BillOutcome outcome_;
    std::set<std::string> waits_said_;       // bills waiting for the journal, said once
    std::set<std::string> overdue_said_;     // id and stamp
    bool stopped_ = false;
    std::optional<UtcTime> other_printed_until_;  // a bill stamped before it may be on paper already
    std::function<void(BillPlan&)> judge_;
};

}  // namespace mb
