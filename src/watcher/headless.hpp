#pragma once
// The agent without a window, for an always-on box: the saved settings, one discovery, then listening
// until SIGINT or SIGTERM. Activity lines go to standard output as well as the log file.
#include <iosfwd>

namespace mb {

// Gives the exit status: 0 after a stop by signal, 1 when the Printer Agent ID is missing or the
// watcher ended by itself (so a service manager can start it again).
int run_headless(std::ostream& out);

}  // namespace mb
