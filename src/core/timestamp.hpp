#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mb {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
inline UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// An ISO-8601 date-time as written: the wall time it names and its UTC offset, when it has one.
struct Timestamp {
    UtcTime wall;                             // the date and time fields, taken as if UTC
    std::optional<std::chrono::seconds> offset;  // absent for a naive stamp

    // The instant; a naive stamp is read as UTC.
    UtcTime utc() const { return offset ? wall - *offset : wall; }
};

// "Z" counts as +00:00. Gives nothing for text that is not an ISO-8601 date-time.
std::optional<Timestamp> parse_iso8601(std::string_view text);

// As the backend writes bill stamps: "2026-12-16T12:45:00.123456+00:00".
std::string iso8601_utc(UtcTime t);

}  // namespace mb
