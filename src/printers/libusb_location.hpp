#pragma once
// Where a USB device is plugged in, as "bus-port.port…"; the same text for discovery and sending.
#include <libusb-1.0/libusb.h>

#include <string>

namespace mb {

inline std::string libusb_location(libusb_device* dev) {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n <= 0) return {};
    std::string where = std::to_string(libusb_get_bus_number(dev)) + "-";
    for (int i = 0; i < n; ++i) where += (i ? "." : "") + std::to_string(ports[i]);
    return where;
}

}  // namespace mb
