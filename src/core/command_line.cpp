/*
 * Reads the arguments with CLI11 and then checks which options may stand together, a step done by
 * hand after the parse. The options write straight into a CommandLine, which is copied into the
 * result only when every check has passed. Each early return therefore leaves run empty, and the
 * caller must look at it before using exit_status as the way to end.
 */
#include "core/command_line.hpp"

#include <CLI/CLI.hpp>

#include "mealbrook_build_config.hpp"

namespace mb {

const char* agent_version() { return MEALBROOK_VERSION; }

namespace {

// CLI11's own error texts run over several lines; one line and the way to the full help is enough.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CommandLine c;
    CLI::App app{"Prints the receipts and kitchen tickets of Mealbrook bills as they are settled.",
                 "mealbrook-printer-agent"};
    app.set_version_flag("--version", std::string("mealbrook-printer-agent ") + agent_version());
    app.get_formatter()->column_width(30);
    app.add_option("--settings", c.settings,
                   "Settings file (default ~/.mealbrook_printer.json); the journal, log and lock live beside it")
        ->type_name("FILE");
    // These two flags have no field of their own in CommandLine; they are kept aside and become
    // its mode at the end.
    bool headless_flag = false, printouts_flag = false;
    CLI::Option* headless = app.add_flag("--headless", headless_flag, "Listen without a window, as a service does");
    CLI::Option* listen = app.add_flag("--listen", c.listen, "Open the window and start listening");
    CLI::Option* minimized = app.add_flag("--minimized", c.minimized, "Start in the tray when there is one");
    CLI::Option* printouts = app.add_flag("--printouts", printouts_flag, "List the last printouts of the journal and end");
    CLI::Option* reprint = app.add_option("--reprint", c.order, "Print an order's receipt and tickets again, marked REPRINT")
                        ->type_name("ORDER");
    CLI::Option* only = app.add_option("--only", c.only, "With --reprint: only the receipt, or one station's ticket")
                     ->type_name("receipt|STATION");
    app.footer(
        "Files, beside the settings file: NAME.log (the activity log), NAME.db (the print journal) and its lock.\n"
        "Exit status: 0 done, 1 a passing fault (the service manager starts it again), 2 a wrong command line,\n"
        "3 a settings error that a restart does not mend. SIGTERM or SIGINT: the order in hand is finished,\n"
        "then the agent ends.");
    ParsedCommandLine parsed;
    // CLI11 reports help and version by throwing, and both types derive from ParseError. Their
    // handlers must come first, or --help would be printed as an error and end with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return parsed;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return parsed;
    } catch (const CLI::ParseError& e) {
        err << "mealbrook-printer-agent: " << one_line(e.what()) << " (see --help)\n";
        parsed.exit_status = 2;
        return parsed;
    }
    // The service and the terminal commands are each a way of running on their own (said here, not in
    // the help's every line).
    const char* way = nullptr;
    // The order of this list matters, not the order typed. The three options that set a way come
    // before the window options, so "--listen --headless" has way set to "--headless" by the time
    // --listen is tested, and is refused.
    for (CLI::Option* o : {headless, printouts, reprint, listen, minimized, only}) {
        if (o->count() == 0) continue;
        const bool window_only = o == listen || o == minimized;
        const bool with_reprint = o == only;
        if (with_reprint && reprint->count() == 0) {
            err << "mealbrook-printer-agent: --only needs --reprint (see --help)\n";
            parsed.exit_status = 2;
            return parsed;
        }
        // Beside --reprint this only narrows what is printed, so it takes no part in the conflict
        // test.
        if (with_reprint) continue;
        const char* name = o == headless ? "--headless" : o == printouts ? "--printouts" : o == reprint ? "--reprint" : nullptr;
        if (window_only) {
            // Neither window option sets way, so --listen and --minimized can be given together.
            if (way) {
                err << "mealbrook-printer-agent: " << o->get_name() << " opens the window; it does not go with " << way
                    << " (see --help)\n";
                parsed.exit_status = 2;
                return parsed;
            }
            continue;
        }
        // A second way is refused with both names: --headless with --reprint says that "--headless
        // and --reprint do not go together".
        if (way) {
            err << "mealbrook-printer-agent: " << way << " and " << name << " do not go together (see --help)\n";
            parsed.exit_status = 2;
            return parsed;
        }
        way = name;
    }
    // At most one of these three applies, since the loop has refused every pair; with none, the
    // mode stays window.
    if (headless_flag) c.mode = CommandLine::Mode::headless;
    if (printouts_flag) c.mode = CommandLine::Mode::printouts;
    if (*reprint) c.mode = CommandLine::Mode::reprint;
    parsed.run = c;
    return parsed;
}

}  // namespace mb
