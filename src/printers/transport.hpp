#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "printers/discovered_printer.hpp"

namespace mb {

// A printer the operating system knows by name: a RAW spooler job on Windows, `lp -o raw` elsewhere.
void send_raw_to_os_printer(const std::string& printer_name, std::string_view data);

// The CUPS path: a private temporary .bin file, `lp -d NAME -o raw FILE` without a shell, the file
// removed afterwards. `limit` bounds a hung lp.
void send_via_lp(const std::string& printer_name, std::string_view data, std::chrono::seconds limit);

// Chooses the way of delivery from the key: the print system, direct USB, or the manual fallback.
void send_bytes_to(const PrinterTable& table, const Settings& cfg, const std::string& printer_key,
                   std::string_view data);

// The manual connection that the settings describe, read afresh for every send.
void send_via_manual(const Settings& cfg, std::string_view data);

// "0x0483", "0483", " 0X483 " -> 0x0483. Throws std::invalid_argument.
int parse_hex_id(const Json& value, const std::string& name);
// A whole number or its text. Throws std::invalid_argument.
int parse_whole(const Json& value, const std::string& name);

}  // namespace mb
