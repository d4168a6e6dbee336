#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/command_line.hpp"
#include "core/platform.hpp"
#include "ui/entry.hpp"
#include "watcher/headless.hpp"

int main(int argc, char** argv) {
    const mb::ParsedCommandLine parsed = mb::parse_command_line(argc, argv, std::cout, std::cerr);
    int status = parsed.exit_status;
    if (parsed.run) {
        const mb::CommandLine& c = *parsed.run;
        if (!c.settings.empty()) mb::use_settings_file(c.settings);
        switch (c.mode) {
            case mb::CommandLine::Mode::headless: status = mb::run_headless(std::cout); break;
            case mb::CommandLine::Mode::printouts: status = mb::list_printouts(std::cout); break;
            case mb::CommandLine::Mode::reprint: status = mb::reprint_from_terminal(std::cout, c.order, c.only); break;
            case mb::CommandLine::Mode::window: status = mb::ui::run_agent(argc, argv, c); break;
        }
    }
    // A running watcher must not hold the process, nor race static destructors on the way out:
    // every log line is already written, so end here without running any.
    std::fflush(nullptr);
    std::_Exit(status);
}
