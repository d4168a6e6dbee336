#include <stdexcept>

#include "printers/spooler.hpp"

namespace mb {

bool spooler_available() { return false; }

std::vector<std::string> spooler_printer_names() {
    throw std::runtime_error("The Windows print spooler is not available");
}

void spooler_send_raw(const std::string&, std::string_view) {
    throw std::runtime_error("The Windows print spooler is not available");
}

SpoolerFlags spooler_printer_flags(const std::string&) {
    throw std::runtime_error("The Windows print spooler is not available");
}

}  // namespace mb
