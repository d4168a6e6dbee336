#pragma once
// The agent without a window, for an always-on box: the saved settings, one discovery, then listening
// until SIGINT or SIGTERM. Activity lines go to standard output as well as the log file.
#include <iosfwd>
#include <string>

namespace mb {

// Not configured (no Printer Agent ID): a service manager should not start it again until the settings
// are fixed.
inline constexpr int EXIT_NOT_CONFIGURED = 3;

// Gives the exit status: 0 after a stop by signal, EXIT_NOT_CONFIGURED when the Printer Agent ID is
// missing, 1 when another agent listens with the same settings or the watcher ended by itself (so a
// service manager can start it again).
int run_headless(std::ostream& out);

// --printouts: the journal's last printouts as a table. 0, or 1 when the journal cannot be read.
int list_printouts(std::ostream& out, int limit = 50);
// --reprint ORDER [--only receipt|STATION]: that order again, every printout marked; a line per printout.
// 0 when everything printed, 1 otherwise. Works beside a listening agent: the journal is shared.
int reprint_from_terminal(std::ostream& out, const std::string& order_id, const std::string& only);

}  // namespace mb
