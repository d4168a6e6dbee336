#pragma once
// The record earlier versions kept of what the watcher handled: the newest bill stamp handled and the
// most recent orders with their stamps. Read once at start into the print journal, which replaces it.
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/timestamp.hpp"

namespace mb {

// Beside the settings file.
std::filesystem::path default_state_path();

class PrintState {
public:
    static constexpr std::size_t KEEP = 500;  // orders remembered; a busy day's tail, not its history

    // Nothing for a missing file; an unreadable one counts as missing (the watcher then starts as if new).
    static std::optional<PrintState> load(const std::filesystem::path& path);
    // Throws when the file cannot be written.
    void save(const std::filesystem::path& path) const;

    bool handled(const std::string& id, const Json& stamp) const;
    void record(const std::string& id, const Json& stamp, std::optional<UtcTime> at);
    // Bills up to `at` count as seen: a first start passes over what came before it.
    void mark(UtcTime at) {
        if (!newest_ || at > *newest_) newest_ = at;
    }
    const std::optional<UtcTime>& newest() const { return newest_; }
    const std::deque<std::pair<std::string, Json>>& orders() const { return orders_; }

private:
    std::optional<UtcTime> newest_;
    std::deque<std::pair<std::string, Json>> orders_;  // oldest first
};

}  // namespace mb
