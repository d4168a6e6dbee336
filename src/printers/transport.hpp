#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "printers/connection.hpp"
#include "printers/discovered_printer.hpp"
#include "printers/printer_word.hpp"

namespace mb {

// A printer the operating system knows by name: a raw job to the Windows spooler or CUPS, followed until
// it printed; not printed within `limit`, it is cancelled and the send fails.
void send_raw_to_os_printer(const std::string& printer_name, std::string_view data,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
// spool_timeout_seconds from the settings: how long a spooled job may take to print (20 s unless set).
std::chrono::milliseconds spool_timeout(const Settings& cfg);

// Chooses the way of delivery from the key: the print system, direct USB, or the manual fallback. A
// printer reached directly is asked and confirmed within `waits` (see deliver).
void send_bytes_to(const PrinterTable& table, const Settings& cfg, const std::string& printer_key,
                   std::string_view data, const PrinterWaits& waits = {});

// The manual connection that the settings describe, read afresh for every send.
void send_via_manual(const Settings& cfg, std::string_view data, const PrinterWaits& waits = {});
// The manual connection's kind in lower case ("usb", "network", "serial"); USB when unset.
std::string manual_kind(const Settings& cfg);
// Opens that connection. `limit_s` 0 takes the send's own time-outs (and rides out a network printer's
// wake-up); above 0 it bounds the open, as for a quick status question.
std::unique_ptr<PrinterConnection> open_manual(const Settings& cfg, double limit_s = 0);
// A printer that discovery found on the USB bus, opened where it is plugged in. Throws PrinterError.
std::unique_ptr<PrinterConnection> open_discovered_usb(const DiscoveredPrinter& p, double timeout_s = 0);

// "0x0483", "0483", " 0X483 " -> 0x0483. Throws std::invalid_argument.
int parse_hex_id(const Json& value, const std::string& name);
// A whole number or its text. Throws std::invalid_argument.
int parse_whole(const Json& value, const std::string& name);

}  // namespace mb
