/*
 * Loads, holds and saves the settings record as JSON. Loading lays the file's keys over the
 * defaults, and a file that cannot be used gives the defaults plus a problem text. Saving puts the
 * existing file through the same read and parse steps to decide whether to move it aside, then
 * hands the new text to replace_file_atomically. Settings guards its record with a mutex and hands
 * out copies, so file work runs on a snapshot without holding the lock.
 */
#include "core/settings.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/agent_settings.hpp"
#include "core/json_guard.hpp"
#include "core/loose.hpp"
#include "mealbrook_build_config.hpp"

namespace mb {

std::string WEB_ADDRESS() { return MEALBROOK_WEB_ADDRESS; }

const Json& DEFAULT_CONFIG() {
    static const Json d = [] {
        Json j = Json::object();
        for (const SettingKey& k : SETTING_KEYS()) j[k.key] = k.fallback;
        return j;
    }();
    return d;
}

Settings::Settings() : record_(DEFAULT_CONFIG()) {}
Settings::Settings(Json record) : record_(std::move(record)) {}

Json Settings::get(const std::string& key) const {
    std::lock_guard lk(mu_);
    // An absent key gives a null Json, just like a key stored as null.
    auto it = record_.find(key);
    return it == record_.end() ? Json() : *it;
}

void Settings::set(const std::string& key, Json value) {
    std::lock_guard lk(mu_);
    record_[key] = std::move(value);
}

Json Settings::snapshot() const {
    std::lock_guard lk(mu_);
    return record_;
}

// The lock is released once the snapshot is taken, so reading the record does not hold up other
// threads.
AgentSettings Settings::typed() const { return read_agent_settings(snapshot()); }

void Settings::replace(Json record) {
    std::lock_guard lk(mu_);
    record_ = std::move(record);
}

namespace {

// Parses settings text; on failure gives nothing and the reason.
std::optional<Json> parse_settings(const std::string& text, std::string& problem) {
    Json file;
    try {
        file = parse_json_checked(text);
    } catch (const JsonLimitError& e) {
        problem = std::string("is refused: ") + e.what();
        return std::nullopt;
    } catch (const std::exception& e) {
        problem = std::string("is not valid JSON (") + e.what() + ")";
        return std::nullopt;
    }
    if (!file.is_object()) {
        problem = "does not hold an object at the top level";
        return std::nullopt;
    }
    // File values win over defaults, and keys without a default are kept, so a later save does not
    // drop them. Defaults {a:1, b:2} and a file {b:3, x:4} give {a:1, b:3, x:4}.
    Json record = DEFAULT_CONFIG();
    for (auto& [k, v] : file.items()) record[k] = v;
    // An unfilled map becomes an empty object, so a record that passes here holds an object under
    // this key; a filled value of another type makes the whole file unusable.
    const Json& map = field(file, "category_printer_map");
    if (!is_filled(map)) {
        record["category_printer_map"] = Json::object();
    } else if (!map.is_object()) {
        problem = "has a category_printer_map that is not an object";
        return std::nullopt;
    }
    return record;
}

bool read_file(const std::filesystem::path& path, std::string& out, std::string& problem) {
    std::error_code ec;
    // Checked first because some systems let a folder be opened as a stream and fail only when it
    // is read.
    if (std::filesystem::is_directory(path, ec)) {
        problem = "is a folder, not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = std::string("cannot be read (") + std::generic_category().message(errno) + ")";
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        problem = "cannot be read";
        return false;
    }
    out = ss.str();
    return true;
}

}  // namespace

ConfigLoadResult load_config_checked(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file is a normal start and reports no problem, unlike one that exists but cannot
    // be used.
    if (!std::filesystem::exists(path, ec)) return {DEFAULT_CONFIG(), std::nullopt};
    std::string text, problem;
    if (read_file(path, text, problem)) {
        if (auto rec = parse_settings(text, problem)) return {std::move(*rec), std::nullopt};
    }
    // The problem texts begin with a verb because they finish this sentence: "Settings file <path>
    // is a folder, not a file".
    return {DEFAULT_CONFIG(), "Settings file " + path.string() + " " + problem};
}

Json load_config(const std::filesystem::path& path) { return load_config_checked(path).record; }

std::string settings_file_text(const Json& record) {
    // The replace handler writes invalid UTF-8 as U+FFFD, where the default handler would make
    // dump throw.
    return record.dump(2, ' ', true, Json::error_handler_t::replace);
}

void save_config(const Json& record, const std::filesystem::path& given) {
    std::error_code ec;
    // A settings path that is a symbolic link (a synced folder, a dotfiles checkout) stays a link:
    // the file it points to is what gets replaced.
    std::filesystem::path path = given;
    // The hop limit ends a loop of links. A relative target counts from the link's own folder:
    // /a/s.json pointing to ../b/s.json becomes /a/../b/s.json.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path, ec); ++hops) {
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    if (std::filesystem::exists(path, ec)) {
        std::string text, problem;
        // Judged by the loader's own rules, so a file that loading answers with defaults is moved
        // aside and not overwritten.
        bool usable = read_file(path, text, problem) && parse_settings(text, problem).has_value();
        if (!usable) {
            std::filesystem::path aside = path;
            aside += ".unreadable-" + format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
            std::filesystem::rename(path, aside, ec);
            // Throwing here stops the save before the replacement, so the unreadable file stays
            // where it was.
            if (ec)
                throw std::runtime_error("Cannot keep the unreadable settings file " + path.string() +
                                         " aside: " + ec.message());
        }
    }
    replace_file_atomically(path, settings_file_text(record));
}

void save_config(const Settings& settings, const std::filesystem::path& path) {
    save_config(settings.snapshot(), path);
}

Json save_config_keys(const Settings& settings, const std::vector<std::string>& keys, const std::filesystem::path& path) {
    ConfigLoadResult now = load_config_checked(path);
    // A missing file reports no problem, so the keys not listed then come from the defaults, not
    // from `settings`.
    Json merged = now.problem || !now.record.is_object() ? settings.snapshot() : std::move(now.record);
    // A listed key that `settings` lacks is written as null.
    for (const std::string& key : keys) merged[key] = settings.get(key);
    save_config(merged, path);
    return merged;
}

}  // namespace mb
