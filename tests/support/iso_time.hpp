#pragma once
// A moment as the backend writes bill stamps: "2026-12-16T12:45:00.123456+00:00".
#include <chrono>
#include <string>

#include "core/timestamp.hpp"

namespace mbtest {

inline std::string iso_utc(std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) {
    return mb::iso8601_utc(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

}  // namespace mbtest
