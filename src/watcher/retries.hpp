#pragma once
// Printouts a printer did not take wait in the journal and are tried again in the background: a printer
// at a time, its waiting printouts in bill order, each until its tries end (retry_minutes).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "watcher/journal.hpp"

namespace mb {

// After the first, second, third failed send; the last wait repeats.
inline const std::vector<std::chrono::milliseconds> PRINTOUT_RETRY_WAITS = {
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::minutes(1), std::chrono::minutes(2)};

// retry_minutes from the settings, read afresh: how long a failed printout is tried again (30 min unless
// set; fractions of a minute count).
std::chrono::milliseconds retry_limit(const Settings& cfg);
// failover_to_default from the settings (on unless set false).
bool failover_to_default(const Settings& cfg);

// When to try a printout again after its `attempts`-th failed send, or nothing once its time is up.
std::optional<UtcTime> next_printout_try(const std::vector<std::chrono::milliseconds>& waits,
                                         std::chrono::milliseconds limit, int attempts, UtcTime first_failure,
                                         UtcTime now);

// "Receipt for Order #42", "Kitchen ticket for Order #42".
std::string printout_title(const JournalPrintout& p);
// "40 s", "3 min", "2 h 5 min".
std::string span_text(std::chrono::seconds d);

// What the operator is shown of a printout: "Receipt", "Kitchen ticket · Bar_58"; and its state
// ("printed", "printed on Front_Desk instead", "waiting to be tried again, 2 tries, next at 12:04:10",
// "failed: …", "reprint").
std::string printout_what(const JournalPrintout& p);
std::string printout_state_text(const JournalPrintout& p);

struct PrintoutRetrier {
    Journal& journal;
    // Sends to a printer; throws with the reason when it does not take the bytes.
    std::function<void(const std::string& key, std::string_view bytes)> send;
    std::function<void(const std::string& line, const std::string& level)> emit;
    std::function<std::string(const std::string& key)> printer_name;
    std::vector<std::chrono::milliseconds> waits = PRINTOUT_RETRY_WAITS;
    std::chrono::milliseconds limit = std::chrono::minutes(30);
    std::function<bool()> stopping = [] { return false; };

    // Tries the printer's waiting printouts in bill order, due or not. The first that fails ends the
    // round: the rest wait at least as long, so a dead printer is asked once a round. Returns the reason
    // when the printer did not take one, or nothing when all printed.
    std::optional<std::string> retry_printer(const std::string& key, UtcTime now);
    // Every printer with a printout due.
    void retry_due(UtcTime now);
};

}  // namespace mb
