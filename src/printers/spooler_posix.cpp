/*
 * Stands in for the spooler where there is none: spooler_available() is false, and calls that
 * would have to return data throw instead.
 */
#include <stdexcept>

#include "printers/spooler.hpp"

namespace mb {

bool spooler_available() { return false; }

std::vector<std::string> spooler_printer_names() {
    throw std::runtime_error("The Windows print spooler is not available");
}

unsigned long spooler_send_raw(const std::string&, std::string_view) {
    throw std::runtime_error("The Windows print spooler is not available");
}

SpoolerJob spooler_job(const std::string&, unsigned long) {
    throw std::runtime_error("The Windows print spooler is not available");
}

// False already means "not deleted" to callers, so no exception is needed here.
bool spooler_cancel_job(const std::string&, unsigned long) { return false; }

SpoolerFlags spooler_printer_flags(const std::string&) {
    throw std::runtime_error("The Windows print spooler is not available");
}

}  // namespace mb
