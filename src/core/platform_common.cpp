#include "core/platform.hpp"

#include <chrono>
#include <ctime>

namespace mb {

const std::filesystem::path& CONFIG_PATH() {
    static const std::filesystem::path p = home_dir() / ".mealbrook_printer.json";
    return p;
}

const std::filesystem::path& LOG_PATH() {
    static const std::filesystem::path p = home_dir() / ".mealbrook_printer.log";
    return p;
}

std::string local_hms() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

}  // namespace mb
