#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printers/discovered_printer.hpp"

namespace mb {

// USB vendors whose every device counts as a receipt printer, with the label for unnamed devices.
const std::map<int, std::string>& XPRINTER_VENDORS();

// "usb:0483:5743"
std::string usb_printer_key(int vendor_id, int product_id);

// A USB string descriptor (UTF-16LE after its two-byte header) as UTF-8.
std::string usb_string_to_utf8(const unsigned char* descriptor, int length);

// One device on the bus, as the USB step sees it.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual int vendor_id() const = 0;
    virtual int product_id() const = 0;
    // Manufacturer, then product; may throw after filling the first.
    virtual void read_strings(std::string& manufacturer, std::string& product) = 0;
    // True at the first interface of class 7 (printer); may throw.
    virtual bool has_printer_interface() = 0;
    // Where it is plugged in, as "bus-port.port…" (for example "1-2.3"); empty when unknown.
    virtual std::string location() const { return {}; }
};

class UsbBus {
public:
    virtual ~UsbBus() = default;
    // Throws when USB access is unavailable or enumeration fails.
    virtual std::vector<std::unique_ptr<UsbDevice>> devices() = 0;
};

// The real bus, through libusb.
std::unique_ptr<UsbBus> make_libusb_bus();

// The three steps; each absorbs its own failures.
std::vector<DiscoveredPrinter> spooler_printers();
std::vector<DiscoveredPrinter> cups_printers(const std::string& lpstat = "lpstat",
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
std::vector<DiscoveredPrinter> parse_lpstat(const std::string& output);

std::vector<DiscoveredPrinter> usb_printers(UsbBus& bus);

// Spooler (Windows), then CUPS (elsewhere), then USB. Never throws.
std::vector<DiscoveredPrinter> discover_printers();

}  // namespace mb
