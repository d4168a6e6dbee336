#pragma once
// Every setting the agent reads, in one place: its key, its default and how a stored value is read.
// The settings file stays a loose JSON record (keys a person adds are kept); this is what the code sees.
#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mb {

// How a printout draws lines its code page cannot show: "auto", "always" or "never".
enum class TextAsImage { automatic, always, never };
TextAsImage text_as_image_of(const Json& value);

// The manual fallback connection, read afresh for every send; ids and numbers are parsed where they
// are used, so a bad value fails that send with a message naming it.
struct ManualSettings {
    std::string kind;  // "usb", "network" or "serial" (lower case; USB when unset)
    Json usb_vendor_id, usb_product_id, network_host, network_port, serial_port, serial_baudrate;
};

struct AgentSettings {
    std::string supabase_url;       // blanks trimmed
    std::string supabase_anon_key;  // blanks trimmed
    std::string agent_id;           // storefront_id: the Printer Agent ID, blanks trimmed
    std::string paper_width;
    int width_chars = 48;           // 48 for exactly "80mm", 32 otherwise
    std::chrono::seconds poll{5};   // poll_seconds
    bool open_cash_drawer = false;
    std::string default_printer;    // a printer key; empty: none
    Json routes = Json::object();   // category_printer_map: Main Category id -> printer key, filled ones only
    ManualSettings manual;
    std::chrono::minutes catch_up{15};                  // catch_up_minutes
    std::chrono::milliseconds retry_limit{30 * 60000};  // retry_minutes
    std::chrono::milliseconds spool_timeout{20000};     // spool_timeout_seconds
    std::chrono::milliseconds overdue{60000};           // overdue_seconds
    bool failover_to_default = true;
    // One agent prints for the target and any other stands by, kept apart by a lease in the backend's
    // database; off: the agent only reads from the backend.
    bool standby = false;
    TextAsImage text_as_image = TextAsImage::automatic;
    bool realtime = true;
    bool notices = true;           // tray notices when a printer needs someone
    bool start_at_login = false;

    // One line per value that could not be read as its key wants; the default stands in for it.
    std::vector<std::string> problems;
};

// Reads a settings record with the reading rules below; never throws.
AgentSettings read_agent_settings(const Json& record);

// The keys and their defaults, in the order the settings file keeps them.
struct SettingKey {
    const char* key;
    Json fallback;
    const char* meaning;
};
const std::vector<SettingKey>& SETTING_KEYS();

// Durations are whole or fractional numbers, or their text; anything else, or a negative value, gives the
// default, and a value past the upper bound gives the bound. Every duration key reads this way.
struct DurationRule {
    double unit_ms;        // milliseconds in one unit of the stored value
    double min_units;      // the lowest value that counts
    double max_units;      // values above are taken as this
    double default_units;  // the key's default
    bool whole = false;    // cut to a whole number of units (poll_seconds)
};
// The value in milliseconds, and why it was not taken as stored (empty when it was).
std::chrono::milliseconds read_duration(const Json& value, const DurationRule& rule, std::string& problem);

}  // namespace mb
