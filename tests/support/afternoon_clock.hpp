#pragma once
// Puts the process in a time zone where it is now 15:xx local time, so a 12-hour clock would show.
#include <cstdlib>
#include <ctime>
#include <string>

namespace mbtest {

class AfternoonZone {
public:
    AfternoonZone() {
        if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        const int ahead = (15 - utc.tm_hour + 24) % 24;  // local = UTC + ahead
        // POSIX zones count west as positive: "AFT-5" is five hours ahead of UTC.
        ::setenv("TZ", ("AFT-" + std::to_string(ahead)).c_str(), 1);
        ::tzset();
    }
    ~AfternoonZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // The hour shown now: 15, or 16 when the hour turned since the zone was set.
    static bool is_afternoon_hour(const std::string& hh) { return hh == "15" || hh == "16"; }

private:
    std::string old_;
    bool had_ = false;
};

}  // namespace mbtest
