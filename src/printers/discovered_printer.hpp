#pragma once
#include <map>
#include <string>

#include "core/json.hpp"

namespace mb {

// One printer found by discovery. `meta` holds `vid` and `pid` for kind "usb".
struct DiscoveredPrinter {
    std::string key;
    std::string name;
    std::string kind;  // "win", "cups" or "usb"
    Json meta = Json::object();

    DiscoveredPrinter() = default;
    DiscoveredPrinter(std::string k, std::string n, std::string kd, Json m = Json::object())
        : key(std::move(k)), name(std::move(n)), kind(std::move(kd)), meta(m.is_object() ? std::move(m) : Json::object()) {}

    // "{name}  ·  ({kind})"
    std::string label() const { return name + "  \u00b7  (" + kind + ")"; }
};

// Printer key to printer; a later printer with the same key replaces an earlier one.
using PrinterTable = std::map<std::string, DiscoveredPrinter>;

}  // namespace mb
