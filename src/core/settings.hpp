#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_settings.hpp"
#include "core/json.hpp"
#include "core/platform.hpp"

namespace mb {

// Defaults of every settings key, in the order the settings file keeps them.
const Json& DEFAULT_CONFIG();

// The one settings record of the process, shared by the window and the watcher.
// Every read returns a whole value taken under the lock.
class Settings {
public:
    Settings();
    explicit Settings(Json record);

    Json get(const std::string& key) const;
    void set(const std::string& key, Json value);
    Json snapshot() const;
    // The record read with the agent's reading rules, from one snapshot.
    AgentSettings typed() const;
    void replace(Json record);

private:
    mutable std::mutex mu_;
    Json record_;
};

// Why the last load fell back to the defaults although a settings file existed.
struct ConfigLoadResult {
    Json record;
    std::optional<std::string> problem;
};

// Never fails: a missing or unusable file gives the defaults and leaves the file untouched.
Json load_config(const std::filesystem::path& path = CONFIG_PATH());
ConfigLoadResult load_config_checked(const std::filesystem::path& path = CONFIG_PATH());

// Saves what a window shows without losing what it does not: the file as it is on disk now, with only
// `keys` taken from `settings` (a key a person added or changed by hand since it was read survives).
// An unreadable file is replaced by what `settings` holds (and kept aside, as save_config does).
// Returns the record written.
Json save_config_keys(const Settings& settings, const std::vector<std::string>& keys,
                      const std::filesystem::path& path = CONFIG_PATH());

// Exact settings file text: two-blank indent, \u escapes, no final line end.
std::string settings_file_text(const Json& record);

// Replaces the file atomically. An existing file that cannot be read as settings is first
// kept aside as "<name>.unreadable-YYYYMMDD-HHMMSS". Throws with the system's message.
void save_config(const Json& record, const std::filesystem::path& path = CONFIG_PATH());
void save_config(const Settings& settings, const std::filesystem::path& path = CONFIG_PATH());

}  // namespace mb
