#pragma once
// Runs a program from an argument vector, never through a shell.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mb {

struct ProcessResult {
    bool started = false;      // false: the program could not be run at all (see error)
    bool timed_out = false;    // killed after the time-out
    int exit_status = -1;      // exit code, or 128 + signal
    std::string out;           // standard output, when captured
    std::string error;         // why it did not start
};

// Standard input is empty and standard error discarded; the program runs in the C locale with the rest
// of the environment as it is. Waits without limit when no time-out is given.
ProcessResult run_process(const std::vector<std::string>& argv, bool capture_stdout,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace mb
