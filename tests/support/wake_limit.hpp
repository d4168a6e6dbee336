#pragma once
// How long a refusing network printer is waited for, for the length of one scope.
#include "printers/connection.hpp"

namespace mbtest {

class WakeLimit {
public:
    explicit WakeLimit(double seconds) : before_(mb::printer_wake_seconds()) { mb::set_printer_wake_seconds(seconds); }
    ~WakeLimit() { mb::set_printer_wake_seconds(before_); }
    WakeLimit(const WakeLimit&) = delete;
    WakeLimit& operator=(const WakeLimit&) = delete;

private:
    double before_;
};

}  // namespace mbtest
