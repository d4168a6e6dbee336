#pragma once
// A moment as the backend writes bill stamps: "2026-12-16T12:45:00.123456+00:00".
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace mbtest {

inline std::string iso_utc(std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[96];
    std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, static_cast<long long>(micros));
    return out;
}

}  // namespace mbtest
