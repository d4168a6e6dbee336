/*
 * Holds the paths tied to the settings file, and local time formatting. The order matters:
 * CONFIG_PATH and LOG_PATH fix their value on first use, so use_settings_file must run before
 * either, or its choice is ignored.
 */
#include "core/platform.hpp"

#include <chrono>
#include <ctime>

namespace mb {

namespace {
// Never destroyed: a thread still logging while the program exits must not write to a freed name.
std::filesystem::path* chosen_settings = nullptr;
}  // namespace

void use_settings_file(const std::filesystem::path& file) {
    std::error_code ec;
    // Made absolute now, so a later change of the working directory cannot move it.
    const std::filesystem::path whole = std::filesystem::absolute(file, ec);
    chosen_settings = new std::filesystem::path(ec ? file : whole.lexically_normal());
}

const std::filesystem::path& CONFIG_PATH() {
    static const auto* p = chosen_settings ? chosen_settings : new std::filesystem::path(home_dir() / ".mealbrook_printer.json");
    return *p;
}

std::filesystem::path beside_settings(std::string_view suffix) {
    const std::filesystem::path& cfg = CONFIG_PATH();
    // /x/brand-a.json with ".log" gives /x/brand-a.log.
    return cfg.parent_path() / (cfg.stem().string() + std::string(suffix));
}

const std::filesystem::path& LOG_PATH() {
    static const auto* p = new std::filesystem::path(beside_settings(".log"));
    return *p;
}

std::string format_local_time(std::chrono::system_clock::time_point t, const char* format) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    char buf[64];
    // strftime gives 0 when the text does not fit in 64 bytes with its terminator; the result is
    // then empty.
    return std::strftime(buf, sizeof buf, format, &tm) ? buf : "";
}

std::string local_hms() { return format_local_time(std::chrono::system_clock::now(), "%H:%M:%S"); }

}  // namespace mb
