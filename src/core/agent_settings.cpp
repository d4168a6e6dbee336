/*
 * Turns a loose JSON settings record into typed AgentSettings. A single table holds the keys with
 * their defaults; value_of looks a key up in the record and falls back to that table when the key
 * is missing. A null that is stored comes through as null, so each reader decides what null means.
 * Durations go through read_duration, which always yields a usable value and says in a string why
 * the stored one was not taken; read_agent_settings turns those reasons into the lines of
 * `problems`.
 */
#include "core/agent_settings.hpp"

#include <cmath>
#include <cstdlib>

#include "core/loose.hpp"
#include "core/platform.hpp"
#include "mealbrook_build_config.hpp"

namespace mb {

// The match is exact and case-sensitive: "auto", "Always", null or a number all end up as
// automatic.
TextAsImage text_as_image_of(const Json& value) {
    if (value == Json("always")) return TextAsImage::always;
    if (value == Json("never")) return TextAsImage::never;
    return TextAsImage::automatic;
}

// The table is built on the first call and shared afterwards, so the reference stays valid for the
// whole run. Defaults keep their JSON type (5 is a number, "0x0483" a text), and a reader gets
// them in the same form as a stored value.
const std::vector<SettingKey>& SETTING_KEYS() {
    static const std::vector<SettingKey> keys = {
        {"supabase_url", MEALBROOK_SUPABASE_URL, "the backend's address (https://…)"},
        {"supabase_anon_key", MEALBROOK_SUPABASE_ANON_KEY, "the backend's anonymous-role key"},
        {"storefront_id", "", "the Printer Agent ID: a Storefront ID or a Vendor ID"},
        {"paper_width", "80mm", "\"80mm\" (48 characters) or \"58mm\" (32)"},
        {"poll_seconds", 5, "seconds between two polls"},
        {"open_cash_drawer", false, "open the cash drawer after each receipt"},
        {"default_printer", "", "the printer key of the receipt printer"},
        {"category_printer_map", Json::object(), "Main Category id to printer key"},
        {"manual_kind", "USB", "the manual fallback connection: USB, Network or Serial"},
        {"usb_vendor_id", "0x0483", "its USB vendor id"},
        {"usb_product_id", "0x5743", "its USB product id"},
        {"network_host", "192.168.0.100", "its network host"},
        {"network_port", 9100, "its network port"},
        {"serial_port", IS_WIN ? "COM3" : "/dev/tty.usbserial", "its serial device"},
        {"serial_baudrate", 9600, "its serial speed"},
        {"catch_up_minutes", 15, "bills settled this long before a start, while the agent was off, still print"},
        {"retry_minutes", 30, "how long a printout a printer did not take is tried again"},
        {"spool_timeout_seconds", 20, "how long a CUPS or Windows job may take before it is cancelled"},
        {"overdue_seconds", 60, "a printout not on paper this long after its bill came in is said, with why"},
        {"failover_to_default", true, "print a station's ticket on the default printer when the station fails"},
        {"text_as_image", "auto", "draw lines the printer cannot show: auto, always or never"},
        {"realtime", true, "wake up when the backend announces a bill"},
        {"notices", true, "show a notice in the tray when a printer needs someone"},
        {"start_at_login", false, "start the agent when this user logs in"},
        {"standby", false, "keep two agents for this storefront apart through the backend (run docs/backend/standby.sql first)"},
    };
    return keys;
}

namespace {

// A linear search by text, since the keys are plain C strings whose pointers cannot be compared. A
// key missing from the table gives null, so a misspelt key shows up as an unset value and not as
// an error.
Json fallback_of(const char* key) {
    for (const SettingKey& k : SETTING_KEYS())
        if (std::string(k.key) == key) return k.fallback;
    return Json();
}

// A key's value, or its default when the record lacks it. Null stays null: each rule says what it means.
Json value_of(const Json& record, const char* key) {
    // A record that is no object at all, such as null or an array, reads as if every key were
    // missing.
    if (!record.is_object() || !record.contains(key)) return fallback_of(key);
    return record.at(key);
}

// As set, where a value that is not filled (false, 0, empty text) turns it off; null counts as unset.
bool switch_of(const Json& record, const char* key) {
    // Null takes the default here, so a null failover_to_default stays on, while a stored false or
    // 0 turns it off.
    const Json v = value_of(record, key);
    return v.is_null() ? is_filled(fallback_of(key)) : is_filled(v);
}

// Quotes mark a stored text, so a problem line tells the text "5" from the number 5.
std::string shown(const Json& v) { return v.is_string() ? "\"" + v.get<std::string>() + "\"" : value_text(v); }

// Whole values are printed as integers because %g turns to an exponent from a million on;
// fractions keep their short form, so 0.1 gives "0.1". It also prints values in minutes, as it
// knows nothing of the unit.
std::string seconds_text(double s) {
    if (s == std::floor(s)) return std::to_string(static_cast<long long>(s));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

}  // namespace

// Works in units of the rule and converts to milliseconds only on return. `units` stays NAN until
// a number is read, so a bool, null, array or unreadable text all meet in the one finite check
// below.
std::chrono::milliseconds read_duration(const Json& value, const DurationRule& rule, std::string& problem) {
    // Cleared first, so callers can pass the same string for one key after another without an old
    // reason sticking.
    problem.clear();
    double units = NAN;
    if (value.is_number()) {
        units = value.get<double>();
    } else if (value.is_string()) {
        const std::string t = trim(value.get<std::string>());
        char* end = nullptr;
        // The character filter comes before strtod, which would otherwise accept "inf", "nan" and
        // hexadecimal such as "0x10".
        if (!t.empty() && t.find_first_not_of("+-0123456789.eE") == std::string::npos) {
            units = std::strtod(t.c_str(), &end);
            // strtod stops at the first character it cannot use, so "1.2.3" leaves a rest behind
            // and is turned down as a whole.
            if (!end || *end != '\0') units = NAN;
        }
        // poll_seconds as text must be a whole number.
        std::int64_t whole = 0;
        // One too large for any integer is still whole: it reads as the bound.
        const bool digits = !t.empty() && t.find_first_not_of("+-0123456789") == std::string::npos;
        // With a whole-number rule, twenty nines fit no 64-bit integer but consist of digits only,
        // so they stay and are cut to the upper bound later.
        if (rule.whole && !parse_whole_text(t, whole) && !digits && std::isfinite(units)) units = NAN;
    }
    auto ms = [&](double u) {
        return std::chrono::milliseconds(static_cast<long long>(std::llround(u * rule.unit_ms)));
    };
    if (!std::isfinite(units)) {
        problem = "is not a number";
        return ms(rule.default_units);
    }
    // Cut before the range checks: 5.9 counts as 5, and 86400.9 passes as 86400 without a problem
    // being reported.
    if (rule.whole) units = std::trunc(units);
    // The two ends differ: too low a value falls back to the default, too high a one is held at
    // the bound. For overdue_seconds 0.5 gives 60 s, and 100000 gives 86400 s.
    if (units < rule.min_units) {
        problem = "is less than " + seconds_text(rule.min_units);
        return ms(rule.default_units);
    }
    if (units > rule.max_units) {
        problem = "is more than " + seconds_text(rule.max_units);
        return ms(rule.max_units);
    }
    return ms(units);
}

// Bad values do not stop the reading: each field gets something usable, and only the poll interval
// and the four durations below add lines to `problems`.
AgentSettings read_agent_settings(const Json& record) {
    AgentSettings s;
    auto text = [&](const char* key) {
        const Json v = value_of(record, key);
        return trim(is_filled(v) ? value_text(v) : std::string());
    };
    s.supabase_url = text("supabase_url");
    s.supabase_anon_key = text("supabase_anon_key");
    s.agent_id = text("storefront_id");
    const Json paper = value_of(record, "paper_width");
    s.paper_width = paper.is_string() ? paper.get<std::string>() : value_text(paper);
    // Only the exact text "80mm" gives 48 characters; "80 mm" or the number 80 gives 32. A missing
    // key has already become "80mm" through its default.
    s.width_chars = (paper.is_string() && paper.get<std::string>() == "80mm") ? 48 : 32;

    std::string why;
    Json poll = value_of(record, "poll_seconds");
    // Null counts as unset; without this read_duration would call it "not a number" and a problem
    // line would appear.
    if (poll.is_null()) poll = fallback_of("poll_seconds");
    s.poll = std::chrono::duration_cast<std::chrono::seconds>(
        read_duration(poll, {1000, 0, 86400, 5, true}, why));
    // The message is chosen by the opening words of the reason, so the "is more than" text in
    // read_duration must stay in step with this test.
    if (!why.empty())
        s.problems.push_back(why.rfind("is more than", 0) == 0
                                 ? "⚠ Poll interval " + shown(poll) + " is more than a day; polling every 86400s."
                                 : "⚠ Poll interval " + shown(poll) +
                                       " is not a whole number of seconds (0 or more); polling every 5s.");

    s.open_cash_drawer = is_filled(value_of(record, "open_cash_drawer"));
    const Json def = value_of(record, "default_printer");
    s.default_printer = is_filled(def) ? value_text(def) : std::string();
    const Json routes = value_of(record, "category_printer_map");
    // Categories without a filled printer key are left out, so a lookup finds either a usable key
    // or nothing. A value that is not an object leaves the routes empty.
    if (routes.is_object())
        for (const auto& [k, v] : routes.items())
            if (is_filled(v)) s.routes[k] = value_text(v);

    const Json kind = value_of(record, "manual_kind");
    s.manual.kind = to_lower_ascii(is_filled(kind) ? value_text(kind) : "USB");
    // These stay raw JSON, unchecked here; a missing key brings its default, but a stored null
    // remains null.
    s.manual.usb_vendor_id = value_of(record, "usb_vendor_id");
    s.manual.usb_product_id = value_of(record, "usb_product_id");
    s.manual.network_host = value_of(record, "network_host");
    s.manual.network_port = value_of(record, "network_port");
    s.manual.serial_port = value_of(record, "serial_port");
    s.manual.serial_baudrate = value_of(record, "serial_baudrate");

    struct Duration {
        const char* key;
        DurationRule rule;
        const char* unit;
    };
    // Each rule lists milliseconds per unit, lowest, highest and default value. The defaults
    // repeat those in SETTING_KEYS, so both places have to change together.
    for (const Duration& d : {Duration{"catch_up_minutes", {60000, 0, 7 * 24 * 60, 15}, "min"},
                              Duration{"retry_minutes", {60000, 0, 7 * 24 * 60, 30}, "min"},
                              Duration{"spool_timeout_seconds", {1000, 0.1, 3600, 20}, "s"},
                              Duration{"overdue_seconds", {1000, 1, 24 * 3600, 60}, "s"}}) {
        Json v = value_of(record, d.key);
        if (v.is_null()) v = fallback_of(d.key);
        const auto got = read_duration(v, d.rule, why);
        if (!why.empty()) {
            // Converts back to the key's own unit for the message: catch_up_minutes 20000 is held
            // at 10080, comes back as 604800000 ms, and divided by 60000 reads "using 10080 min".
            const double used = std::chrono::duration<double, std::milli>(got).count() / d.rule.unit_ms;
            s.problems.push_back("⚠ Setting " + std::string(d.key) + " " + shown(v) + " " + why + "; using " +
                                 seconds_text(used) + " " + d.unit + ".");
        }
        // catch_up holds whole minutes, so 1.5 becomes 90000 ms and then 1 minute; the other three
        // keep their milliseconds. The last branch takes whatever key is left, so a further
        // duration needs its own branch before it.
        if (std::string(d.key) == "catch_up_minutes")
            s.catch_up = std::chrono::duration_cast<std::chrono::minutes>(got);
        else if (std::string(d.key) == "retry_minutes")
            s.retry_limit = got;
        else if (std::string(d.key) == "spool_timeout_seconds")
            s.spool_timeout = got;
        else
            s.overdue = got;
    }
    s.failover_to_default = switch_of(record, "failover_to_default");
    s.standby = switch_of(record, "standby");
    s.text_as_image = text_as_image_of(value_of(record, "text_as_image"));
    s.realtime = switch_of(record, "realtime");
    s.notices = switch_of(record, "notices");
    s.start_at_login = switch_of(record, "start_at_login");
    return s;
}

}  // namespace mb
