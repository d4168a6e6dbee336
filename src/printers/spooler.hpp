#pragma once
// The Windows print spooler, loaded at run time: where it cannot be loaded it counts as unavailable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mb {

bool spooler_available();
// EnumPrinters, local printers and connections, level 1: the names in spooler order. Throws on failure.
std::vector<std::string> spooler_printer_names();
// One RAW job "Mealbrook Receipt" with the bytes written in one call; the handle is always closed.
void spooler_send_raw(const std::string& printer_name, std::string_view data);

// What the spooler knows of a printer's state (PRINTER_INFO_2 Status and Attributes). Throws on failure.
struct SpoolerFlags {
    std::uint32_t status = 0;
    std::uint32_t attributes = 0;
};
SpoolerFlags spooler_printer_flags(const std::string& printer_name);

}  // namespace mb
