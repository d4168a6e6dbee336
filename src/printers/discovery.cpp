/*
 * Lists the printers this machine can reach and gives each a key, a display name and a kind.
 * discover_printers joins up to three sources in a fixed order: the Windows spooler or CUPS, then
 * the USB bus. Each source turns its own failures into an empty or shorter list, so one that is
 * missing does not hide the others. The USB step works on the UsbBus and UsbDevice interfaces, and
 * decides which devices are printers and how two of the same model are told apart.
 */
#include "printers/discovery.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "core/platform.hpp"
#include "core/utf8.hpp"
#include "printers/process.hpp"
#include "printers/spooler.hpp"

namespace mb {

namespace {
std::string hex4(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}
}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::map<int, std::string>& XPRINTER_VENDORS() {
    static const std::map<int, std::string> v = {
        {0x0416, "Xprinter / Winbond"},
        {0x0483, "Xprinter / STMicro"},
        {0x04b8, "Epson"},
        {0x0519, "Star"},
        {0x1504, "Bixolon"},
        {0x1659, "SNBC"},
        {0x067b, "Prolific (USB-Serial bridge)"},
        {0x154f, "Citizen"},
        {0x0fe6, "ICS Advent / Generic Xprinter"},
        {0x6868, "Generic Xprinter"},
        {0x28e9, "GD32 / Generic"},
    };
    return v;
}

std::string usb_printer_key(int vendor_id, int product_id) {
    return "usb:" + hex4(vendor_id) + ":" + hex4(product_id);
}

std::vector<DiscoveredPrinter> spooler_printers() {
    std::vector<DiscoveredPrinter> out;
    if (!IS_WIN || !spooler_available()) return out;
    try {
        for (const auto& name : spooler_printer_names()) out.emplace_back("win:" + name, name, "win");
    } catch (const std::exception&) {
    }
    return out;
}

std::vector<DiscoveredPrinter> parse_lpstat(const std::string& output) {
    std::vector<DiscoveredPrinter> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines that start with "printer " count, and the second word is the queue: "printer
        // Kitchen is idle." gives the key "cups:Kitchen". Indented detail lines are passed over.
        if (line.rfind("printer ", 0) != 0) continue;
        std::istringstream words(line);
        std::string first, name;
        if (words >> first >> name) out.emplace_back("cups:" + name, name, "cups");
    }
    return out;
}

std::vector<DiscoveredPrinter> cups_printers(const std::string& lpstat, std::chrono::milliseconds timeout) {
    ProcessResult r = run_process({lpstat, "-p"}, true, timeout);
    // Output from a run that timed out or failed is dropped whole rather than parsed in part.
    if (!r.started || r.timed_out || r.exit_status != 0) return {};
    return parse_lpstat(r.out);
}

std::vector<DiscoveredPrinter> usb_printers(UsbBus& bus) {
    std::vector<DiscoveredPrinter> out;
    std::vector<std::unique_ptr<UsbDevice>> devices;
    try {
        devices = bus.devices();
    } catch (const std::exception&) {
        return out;
    }
    for (auto& dev : devices) {
        try {
            const int vid = dev->vendor_id(), pid = dev->product_id();
            std::string manufacturer, product;
            // A manufacturer read before the throw is kept and can still serve as the label below.
            try {
                dev->read_strings(manufacturer, product);
            } catch (const std::exception&) {
            }
            const auto known = XPRINTER_VENDORS().find(vid);
            bool printer = known != XPRINTER_VENDORS().end();
            // A known vendor is accepted without asking for its interfaces; for others, an error
            // while asking counts as not a printer.
            if (!printer) {
                try {
                    printer = dev->has_printer_interface();
                } catch (const std::exception&) {
                    printer = false;
                }
            }
            if (!printer) continue;
            const std::string ids = hex4(vid) + ":" + hex4(pid);
            std::string label = !product.empty()                ? product
                                : !manufacturer.empty()         ? manufacturer
                                : known != XPRINTER_VENDORS().end() ? known->second
                                                                    : "USB " + ids;
            // The first printer of a model keeps the plain key, so stored keys keep working; each further
            // one is told apart by where it is plugged in.
            std::string key = usb_printer_key(vid, pid);
            Json meta{{"vid", vid}, {"pid", pid}};
            std::string shown_ids = ids;
            auto taken = [&](const std::string& k) {
                return std::any_of(out.begin(), out.end(), [&](const DiscoveredPrinter& p) { return p.key == k; });
            };
            // With two devices 0483:5743, the first gets "usb:0483:5743" and the second, plugged
            // in at 1-2.3, gets "usb:0483:5743@1-2.3". A further one whose location is unknown or
            // already used is left out, because its key would not be unique.
            if (taken(key)) {
                const std::string where = dev->location();
                if (where.empty() || taken(key + "@" + where)) continue;
                key += "@" + where;
                meta["path"] = where;
                shown_ids += " @ " + where;
            }
            out.emplace_back(key, label + "  [" + shown_ids + "]", "usb", meta);
        } catch (const std::exception&) {
            // One awkward device never ends the scan.
        }
    }
    return out;
}

std::string usb_string_to_utf8(const unsigned char* d, int length) {
    std::string out;
    if (length < 2) return out;
    // The first byte is the descriptor's own length. The smaller of that and the bytes received is
    // the bound, so neither a short read nor a wrong length byte runs past the data.
    const int end = std::min<int>(length, d[0]);
    for (int i = 2; i + 1 < end; i += 2) {
        char32_t u = static_cast<char32_t>(d[i] | (d[i + 1] << 8));
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < end) {
            const char32_t lo = static_cast<char32_t>(d[i + 2] | (d[i + 3] << 8));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step of 2 skips the low half.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        // A surrogate without its partner has no UTF-8 form and becomes the replacement character.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        if (u == 0) break;
        utf8::append(out, u);
    }
    return out;
}

std::vector<DiscoveredPrinter> discover_printers() {
    std::vector<DiscoveredPrinter> all;
    try {
        auto w = spooler_printers();
        all.insert(all.end(), w.begin(), w.end());
    } catch (...) {
    }
    if (!IS_WIN) {
        try {
            auto c = cups_printers();
            all.insert(all.end(), c.begin(), c.end());
        } catch (...) {
        }
    }
    try {
        // The bus outlives the device objects, which usb_printers destroys before it returns. If
        // USB is unavailable, the throw ends this step and the printers found so far are kept.
        auto bus = make_libusb_bus();
        auto u = usb_printers(*bus);
        all.insert(all.end(), u.begin(), u.end());
    } catch (...) {
    }
    return all;
}

}  // namespace mb
