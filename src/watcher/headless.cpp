/*
 * Runs the listening agent from a terminal and serves two one-off commands, a table of recent
 * printouts and a reprint. The listening run checks the settings, looks for printers, starts a
 * worker and then copies the worker's log queue to the stream until the worker has ended. A stop
 * signal is only noticed by polling, and the worker is then asked to stop while its last lines are
 * still copied. The reprint builds a worker of its own on the default journal and uses it without
 * starting it, and the table reads that same journal directly.
 */
#include "watcher/headless.hpp"
#include "watcher/presence.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "core/activity_log.hpp"
#include "core/loose.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "core/stop_signals.hpp"
#include "core/utf8.hpp"
#include "printers/discovery.hpp"
#include "watcher/printer_worker.hpp"

namespace mb {

int run_headless(std::ostream& out) {
    const StopSignals signals;  // from the first line to the last, so a stop during the scan ends cleanly too
    // For the lines of this function itself, which go to the stream and the log file. The worker's
    // lines arrive through the queue and are only copied to the stream here. std::endl flushes, so
    // a line shows at once even when output goes to a pipe.
    auto say = [&](const std::string& message) {
        const std::string line = activity_line(log_text(message));
        out << line << std::endl;
        append_log_file(line);
    };
    ConfigLoadResult loaded = load_config_checked();
    auto cfg = std::make_shared<Settings>(std::move(loaded.record));
    say("Mealbrook Printer Agent v7 — " + os_system_name() + " " + os_release() + " (headless)");
    say("Config: " + CONFIG_PATH().string());
    // Without its settings there is nothing to listen for: the defaults name no restaurant.
    if (loaded.problem) {
        say("❌ " + *loaded.problem + ". Fix it (or remove it and set \"storefront_id\" again), then start again.");
        return EXIT_NOT_CONFIGURED;
    }
    // Trimmed first, so an id of nothing but spaces counts as missing.
    if (trim(filled_text(cfg->snapshot(), "storefront_id")).empty()) {
        say("❌ Missing Printer Agent ID. Set \"storefront_id\" in " + CONFIG_PATH().string() +
            " (your Vendor ID or Storefront ID).");
        return EXIT_NOT_CONFIGURED;
    }

    const std::vector<DiscoveredPrinter> printers = discover_printers();
    say("🔄 Discovered " + std::to_string(printers.size()) + " printer(s).");
    for (const auto& p : printers) say("  • " + p.label() + "  [" + p.key + "]");

    // The scan may take a while; a signal that came during it ends the run here, before a listener
    // is made.
    if (StopSignals::seen()) {
        say("⏹  Stopped.");
        return 0;
    }

    auto queue = std::make_shared<LogQueue>();
    std::shared_ptr<PrinterWorker> worker;
    try {
        worker = make_listener(cfg, queue, printers);
    } catch (const AlreadyListening& e) {
        say(std::string("❌ ") + e.what());
        return 1;
    } catch (const CannotListen& e) {
        // Starting again does not make the folder writable.
        say(std::string("❌ ") + e.what());
        return EXIT_NOT_CONFIGURED;
    }
    worker->start();
    bool stopped = false;
    for (;;) {
        // The wait of up to 200 ms also paces the loop. While lines keep coming, the checks below
        // are passed over, so they run once the queue has been quiet that long.
        if (auto r = queue->get_for(std::chrono::milliseconds(200))) {
            out << r->line << std::endl;
            continue;
        }
        // `stopped` makes sure the worker is asked only once, and later tells a requested end from
        // one the worker came to by itself. The loop goes on after the request, so lines logged
        // while stopping still appear.
        if (StopSignals::seen() && !stopped) {
            stopped = true;
            worker->stop();
        }
        if (!worker->is_alive()) break;
    }
    while (auto r = queue->try_get()) out << r->line << std::endl;
    // A requested stop gives 0 whatever the worker reports. Otherwise the status tells a settings
    // problem, which a restart will not mend, from an end that a restart may.
    if (stopped) return 0;
    return worker->ended_for_configuration() ? EXIT_NOT_CONFIGURED : 1;
}

int list_printouts(std::ostream& out, int limit) {
    const std::filesystem::path path = default_journal_path();
    std::error_code ec;
    // Looked at before attaching, so a computer that has printed nothing yet gets a plain message
    // and status 0. With the error code given, a failed check does not throw and also reads as not
    // existing.
    if (!std::filesystem::exists(path, ec)) {
        out << "No printouts yet (" << path.string() << " does not exist)." << std::endl;
        return 0;
    }
    std::vector<JournalPrintout> rows;
    std::string agents;
    try {
        auto journal = Journal::attach(path);
        // Both reads are done before anything is written, so a failing journal gives one error
        // line and not half a table.
        rows = journal->recent_printouts(limit);
        agents = journal->agents_seen();
    } catch (const std::exception& e) {
        out << "❌ " << e.what() << std::endl;
        return 1;
    }
    // Columns as wide as their widest cell, counted in characters.
    std::vector<std::vector<std::string>> table = {{"Time", "Order", "What", "Printer", "State"}};
    for (const JournalPrintout& p : rows)
        table.push_back({p.created ? format_local_time(*p.created, "%Y-%m-%d %H:%M:%S") : "", "#" + p.order_id,
                         printout_what(p), p.printer_key, printout_state_text(p)});
    std::vector<std::size_t> width(5, 0);
    // Measured in display columns, since the byte length of UTF-8 text would push the columns out
    // of line.
    for (const auto& row : table)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], utf8::columns(row[c]));
    for (const auto& row : table) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the widest cell plus two: with a widest cell of 8, a cell of 5 gets 5
            // spaces. The last column gets none, so lines have no trailing blanks.
            if (c + 1 < row.size()) line += std::string(width[c] - utf8::columns(row[c]) + 2, ' ');
        }
        out << line << std::endl;
    }
    if (rows.empty()) out << "(no printouts yet)" << std::endl;
    // Who listened for the target when this computer's agent last looked (the backend's presences).
    const Json seen = Json::parse(agents, nullptr, false);
    // Empty or unreadable text parses to a discarded value, which is no object, so the section is
    // simply left out.
    if (seen.is_object() && seen.contains("agents") && seen["agents"].is_array() && !seen["agents"].empty()) {
        const auto at = parse_iso8601(filled_text(seen, "at"));
        out << std::endl
            << "Agents listening for this target" << (at ? " (as seen at " + format_local_time(at->utc(), "%Y-%m-%d %H:%M") + ")" : "")
            << ":" << std::endl;
        for (const Json& a : seen["agents"]) {
            ListeningAgent agent = read_presence_meta("", a);
            // The guard is needed because value() throws on an entry that is not an object.
            agent.self = a.is_object() && a.value("self", false);
            out << "  " << agent_line(agent) << std::endl;
        }
    }
    return 0;
}

int reprint_from_terminal(std::ostream& out, const std::string& order_id, const std::string& only) {
    ConfigLoadResult loaded = load_config_checked();
    if (loaded.problem) {
        out << "❌ " << *loaded.problem << std::endl;
        return EXIT_NOT_CONFIGURED;
    }
    auto cfg = std::make_shared<Settings>(std::move(loaded.record));
    auto queue = std::make_shared<LogQueue>();
    WorkerOptions options;
    options.state_path = default_journal_path();
    auto worker = PrinterWorker::create(cfg, queue, discover_printers(), options);
    // Runs to its end before the queue is read, so the activity lines appear together afterwards.
    const bool ok = worker->reprint_order(order_id, only);
    while (auto r = queue->try_get()) out << r->line << std::endl;
    return ok ? 0 : 1;
}

}  // namespace mb
