#pragma once
// What a thermal printer says about itself when asked in real time (DLE EOT), and what the print
// system says about a printer it holds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "printers/connection.hpp"
#include "printers/discovered_printer.hpp"
#include "printers/spooler.hpp"  // spooler_status_problem

namespace mb {

struct PrinterStatus {
    bool offline = false;
    bool cover_open = false;
    bool paper_near_end = false;
    bool paper_out = false;
    bool error = false;  // a mechanical or cutter error

    // Nothing reaches paper until someone sees to the printer.
    bool needs_care() const { return paper_out || cover_open || error; }
    // "ready", or the problems in plain words: "paper out, cover open".
    std::string text() const;
    // What the operator should do about needs_care(); empty when nothing.
    std::string remedy() const;
    bool operator==(const PrinterStatus&) const = default;
};

// The answers to DLE EOT 1 (printer), 2 (offline cause) and 4 (paper sensor). Nothing when one of
// them is not a status byte (every one has bits 1 and 4 set and bits 0 and 7 clear).
std::optional<PrinterStatus> parse_realtime_status(std::uint8_t printer, std::uint8_t offline_cause,
                                                   std::uint8_t paper);

// Asks over an open connection, within `limit` in all. Nothing when the printer does not answer.
std::optional<PrinterStatus> query_status(PrinterConnection& conn, std::chrono::milliseconds limit);

// A printer's state as the Printers tab and the dispatcher see it.
struct StatusReport {
    enum class Kind { not_direct, answered, silent, unreachable };
    Kind kind = Kind::not_direct;
    PrinterStatus status;
    std::string error;  // why it could not be reached
    // "ready", "paper out", "no status answer", "not reachable: …"; empty for not_direct.
    std::string text() const;
};

// Only printers reached directly can be asked (USB from discovery, and the manual connection for any
// key discovery does not know); print-system printers are not_direct. Bounded by about `limit`; never throws.
StatusReport direct_printer_status(const PrinterTable& table, const Settings& cfg, const std::string& key,
                                   std::chrono::milliseconds limit = std::chrono::seconds(1));
StatusReport manual_printer_status(const Settings& cfg, std::chrono::milliseconds limit = std::chrono::seconds(1));

// The manual connection, as "network 192.168.0.100:9100", "serial /dev/ttyUSB0", "USB 0483:5743".
std::string manual_connection_label(const Settings& cfg);

// What a print queue needs someone for, in the operator's words ("paper out — load a new paper roll",
// "stopped (Printer is off)"), from its state reasons (media-empty, media-needed, cover-open,
// door-open, offline-report, marker-supply-empty, with or without -error/-warning/-report) and whether it
// is stopped; nothing when it can print.
std::optional<std::string> print_queue_problem(bool stopped, const std::vector<std::string>& reasons,
                                               const std::string& message = "");


}  // namespace mb
