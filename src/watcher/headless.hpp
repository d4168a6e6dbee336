#pragma once
// The agent without a window, for an always-on box: the saved settings, one discovery, then listening
// until SIGINT or SIGTERM. Activity lines go to standard output as well as the log file.
#include <iosfwd>

namespace mb {

// Not configured (no Printer Agent ID): a service manager should not start it again until the settings
// are fixed.
inline constexpr int EXIT_NOT_CONFIGURED = 3;

// Gives the exit status: 0 after a stop by signal, EXIT_NOT_CONFIGURED when the Printer Agent ID is
// missing, 1 when another agent listens with the same settings or the watcher ended by itself (so a
// service manager can start it again).
int run_headless(std::ostream& out);

}  // namespace mb
