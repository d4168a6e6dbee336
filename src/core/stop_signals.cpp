/*
 * Turns SIGINT and SIGTERM into one process-wide flag, set by the handler, cleared by the
 * constructor and read by seen().
 */
#include "core/stop_signals.hpp"

#include <atomic>
#include <csignal>

namespace mb {

namespace {
std::atomic<bool> stop_seen{false};
extern "C" void on_stop_signal(int) { stop_seen = true; }
}  // namespace

StopSignals::StopSignals() {
    // Cleared before the handlers are installed, so a signal caught by them is not wiped.
    stop_seen = false;
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

StopSignals::~StopSignals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

bool StopSignals::seen() { return stop_seen; }

}  // namespace mb
