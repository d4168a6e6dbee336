#pragma once
// The program's command line: what was asked, read by one parser, and the words that answer --help.
#include <optional>
#include <ostream>
#include <string>

namespace mb {

// "7.0", from the build.
const char* agent_version();

struct CommandLine {
    enum class Mode { window, headless, printouts, reprint };
    Mode mode = Mode::window;
    std::string settings;  // --settings FILE; empty: the default file
    bool listen = false;     // the window starts listening
    bool minimized = false;  // the window starts in the tray (when there is one)
    std::string order;       // --reprint ORDER
    std::string only;        // --only receipt|STATION
};

// What the command line asks. Writes --help or --version to `out` and a one-line error (with a hint
// to --help) to `err`; then `exit_status` says how the program ends: 0 after --help/--version, 2 for
// an unknown option, a missing value or options that do not go together.
struct ParsedCommandLine {
    std::optional<CommandLine> run;
    int exit_status = 0;
};
ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace mb
