/*
 * Takes a finished printout to its printer by one of three routes: the print system, a USB device
 * found by discovery, or the manual connection described in the settings. The table entry for the
 * printer key picks the route; a key that is not in the table falls to the manual one. Both direct
 * routes open a connection first and then hand it to deliver, so a failed open means no byte was
 * sent. The parsers turn loosely typed settings into the numbers those opens need and throw before
 * any device is touched.
 */
#include "printers/transport.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/loose.hpp"
#include "core/platform.hpp"
#include "printers/connection.hpp"
#include "printers/print_job.hpp"
#include "printers/printer_status.hpp"
#include "printers/printer_word.hpp"
#include "printers/spooler.hpp"


namespace mb {

namespace {

std::string shown(const Json& v) { return v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump(); }

}  // namespace


// " 0x00483 " is trimmed, loses its prefix, then its zeros, and "483" gives 0x0483. A bare "0x"
// keeps its x and is refused, and so is a JSON number such as 1155, since its digits would be read
// as decimal or hex by guesswork. At most four digits reach stoul, so the result fits an int.
int parse_hex_id(const Json& value, const std::string& name) {
    std::string t = value.is_string() ? trim(value.get<std::string>()) : std::string();
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    const bool hex = !t.empty() && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    // Leading zeros say nothing: 0x00483 is 0x0483.
    while (hex && t.size() > 1 && t[0] == '0') t.erase(0, 1);
    if (!hex || t.size() > 4)
        throw std::invalid_argument(name + " " + shown(value) + " is not a hexadecimal USB id");
    return static_cast<int>(std::stoul(t, nullptr, 16));
}

int parse_whole(const Json& value, const std::string& name) {
    std::int64_t n = 0;
    bool ok = false;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        ok = value.is_number_integer() || value.get<std::uint64_t>() <= INT32_MAX;
        if (ok) n = value.is_number_integer() ? value.get<std::int64_t>() : static_cast<std::int64_t>(value.get<std::uint64_t>());
    } else if (value.is_number_float()) {
        // 9100.0 is a whole number; 9100.5 is not.
        const double d = value.get<double>();
        // The range is tested before the cast below, because converting a double that int64 cannot
        // hold is undefined.
        ok = std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= INT32_MAX;
        if (ok) n = static_cast<std::int64_t>(d);
    } else if (value.is_string()) {
        ok = parse_whole_text(value.get<std::string>(), n);
        if (!ok) {
            const std::string t = trim(value.get<std::string>());
            char* end = nullptr;
            const double d = t.empty() ? NAN : std::strtod(t.c_str(), &end);
            // strtod also takes "1e3", "0x10", "inf" and "nan"; the character list keeps those
            // out, while "9100.0" passes as 9100. For empty text `end` stays null, which fails the
            // test before it is dereferenced.
            ok = end && *end == '\0' && t.find_first_not_of("+-0123456789.") == std::string::npos &&
                 std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= INT32_MAX;
            if (ok) n = static_cast<std::int64_t>(d);
        }
    }
    if (!ok || n < INT32_MIN || n > INT32_MAX)
        throw std::invalid_argument(name + " " + shown(value) + " is not a whole number");
    return static_cast<int>(n);
}

void send_raw_to_os_printer(const std::string& printer_name, std::string_view data, std::chrono::milliseconds limit) {
    print_os_job(printer_name, data, limit);
}

std::chrono::milliseconds spool_timeout(const Settings& cfg) { return cfg.typed().spool_timeout; }

std::string manual_kind(const Settings& cfg) {
    const Json kind_value = cfg.get("manual_kind");
    return to_lower_ascii(is_filled(kind_value) ? value_text(kind_value) : "USB");
}

std::unique_ptr<PrinterConnection> open_manual(const Settings& cfg, double limit_s) {
    const std::string kind = manual_kind(cfg);
    if (kind == "usb")
        return open_usb(parse_hex_id(cfg.get("usb_vendor_id"), "usb_vendor_id"),
                        parse_hex_id(cfg.get("usb_product_id"), "usb_product_id"), limit_s);
    if (kind == "network") {
        // An empty host would connect to this computer itself and "print" to whatever listens there.
        const Json host = cfg.get("network_host");
        if (!host.is_string()) throw std::invalid_argument("network_host " + shown(host) + " is not a host name");
        const std::string name = trim(host.get<std::string>());
        if (name.empty()) throw std::invalid_argument("No network printer host is set (network_host is empty)");
        const int port = parse_whole(cfg.get("network_port"), "network_port");
        // With a limit the open is a single bounded call; without one it goes to the variant that
        // waits for a waking printer.
        if (limit_s > 0) return open_tcp(name, port, limit_s);
        // A printer that is waking up refuses for a while; nothing has been sent, so trying again is safe.
        return open_tcp_waking(name, port, 10);
    }
    if (kind == "serial") {
        const Json port = cfg.get("serial_port");
        return open_serial(port.is_string() ? port.get<std::string>() : value_text(port),
                           parse_whole(cfg.get("serial_baudrate"), "serial_baudrate"), limit_s > 0 ? limit_s : 1);
    }
    throw std::runtime_error("Unknown manual printer kind: " + kind);
}


void send_via_manual(const Settings& cfg, std::string_view data, const PrinterWaits& waits) {
    // One device, whichever printout lane sends to it: one job at a time.
    static std::mutex manual_device;
    // Held through deliver, so the next manual printout waits until this one is confirmed or has
    // failed.
    std::lock_guard one_at_a_time(manual_device);
    // Declared after the lock and so destroyed before it is released: the next job opens the
    // device only once this connection is gone.
    std::unique_ptr<PrinterConnection> conn = open_manual(cfg);
    deliver(*conn, data, manual_connection_label(cfg), waits);
}

std::unique_ptr<PrinterConnection> open_discovered_usb(const DiscoveredPrinter& p, double timeout_s) {
    const Json& vid = field(p.meta, "vid");
    const Json& pid = field(p.meta, "pid");
    if (!vid.is_number_integer() || !pid.is_number_integer())
        throw PrinterError("the printer's vendor and product ids are missing");
    const Json& path = field(p.meta, "path");
    // The path is optional: without one, an empty string is passed along with the two ids.
    return open_usb(vid.get<int>(), pid.get<int>(), timeout_s, path.is_string() ? path.get<std::string>() : "");
}

void send_bytes_to(const PrinterTable& table, const Settings& cfg, const std::string& printer_key,
                   std::string_view data, const PrinterWaits& waits) {
    auto it = table.find(printer_key);
    if (it == table.end()) return send_via_manual(cfg, data, waits);
    const DiscoveredPrinter& p = it->second;
    // `waits` plays no part for a spooled job; its limit comes from the settings.
    if (p.kind == "win" || p.kind == "cups") return send_raw_to_os_printer(p.name, data, spool_timeout(cfg));
    if (p.kind != "usb") return send_via_manual(cfg, data, waits);

    std::unique_ptr<PrinterConnection> conn;
    try {
        conn = open_discovered_usb(p);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("USB print failed: ") + e.what());
    }
    // Outside the try on purpose: PrinterNeedsCare and PrintFailure must leave with their own
    // types, which SendResult::of uses to tell a printout that may be on paper from one not sent.
    // The prefix goes in as an argument instead.
    deliver(*conn, data, "usb " + printer_key, waits, "USB print failed: ");
}

}  // namespace mb
