/*
 * Converts between ISO-8601 text and microsecond time points. Parsing moves a Cursor from left to
 * right through date, time, fraction and offset, and gives nothing as soon as a part does not fit
 * or text is left over. The wall time and the offset are stored separately, and Timestamp::utc()
 * combines them. Writing goes the other way and always gives UTC with six fraction digits.
 */
#include "core/timestamp.hpp"

#include <cstdio>

#include <cctype>
#include <string>

namespace mb {

namespace {
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    // Reads exactly n digits. On failure the position stays where it was, but `out` may already be
    // changed.
    bool digits(int n, int& out) {
        if (i + n > s.size()) return false;
        out = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    }
    bool eat(char c) {
        if (!done() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

// Fraction digits after '.', as microseconds (extra digits are cut).
bool fraction(Cursor& c, long& micros) {
    micros = 0;
    if (!(c.eat('.') || c.eat(','))) return true;
    int n = 0;
    while (!c.done() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) {
        if (n < 6) micros = micros * 10 + (c.s[c.i] - '0');
        ++n;
        ++c.i;
    }
    if (n == 0) return false;
    // Scales a short fraction up to six digits: ".5" gives 5 after one digit, then five rounds
    // make 500000. ".1234567" stops adding after six digits and gives 123456.
    for (int k = n; k < 6; ++k) micros *= 10;
    return true;
}
}  // namespace

std::optional<Timestamp> parse_iso8601(std::string_view raw) {
    std::string text(raw);
    for (char& ch : text)
        if (ch == 'z') ch = 'Z';
    std::string norm;
    // Spelling Z out as an offset leaves a single offset syntax to parse below. The cursor only
    // views `norm`, which therefore has to outlive it.
    for (char ch : text) norm += (ch == 'Z') ? std::string("+00:00") : std::string(1, ch);
    Cursor c{norm};

    // Extended (2026-12-15T23:09:51) or basic (20261215T230951) form; PostgreSQL writes a blank for T.
    int y, mo, d;
    if (!c.digits(4, y)) return std::nullopt;
    // The first dash settles the form: with it a second dash is required and time parts need
    // colons; without it digits must follow directly.
    const bool extended = c.eat('-');
    if (!c.digits(2, mo) || (extended && !c.eat('-')) || !c.digits(2, d)) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)}, std::chrono::day{unsigned(d)}};
    // Refuses dates outside the calendar, such as 30 February.
    if (!ymd.ok()) return std::nullopt;

    auto next_is_digit = [&] { return !c.done() && std::isdigit(static_cast<unsigned char>(c.s[c.i])); };
    // Consumes the colon in the extended form, but only peeks in the basic form, where the next
    // digit already belongs to the value.
    auto time_sep = [&] { return extended ? c.eat(':') : next_is_digit(); };
    int hh = 0, mm = 0, ss = 0;
    long micros = 0;
    // A date alone is accepted and means midnight without an offset.
    if (!c.done()) {
        char sep = c.s[c.i];
        if (sep != 'T' && sep != ' ' && sep != 't') return std::nullopt;
        ++c.i;
        if (!c.digits(2, hh)) return std::nullopt;
        if (time_sep()) {
            if (!c.digits(2, mm)) return std::nullopt;
            if (time_sep()) {
                if (!c.digits(2, ss)) return std::nullopt;
            }
        }
        if (!fraction(c, micros)) return std::nullopt;
        // 24:00 and a leap second (:60) are refused.
        if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    }

    Timestamp ts;
    ts.wall = std::chrono::sys_days{ymd} + std::chrono::hours{hh} + std::chrono::minutes{mm} +
              std::chrono::seconds{ss} + std::chrono::microseconds{micros};
    if (!c.done()) {
        // +HH, +HHMM or +HH:MM (+HH:MM:SS as some writers add).
        char sign = c.s[c.i];
        if (sign != '+' && sign != '-') return std::nullopt;
        ++c.i;
        int oh = 0, om = 0, os = 0;
        if (!c.digits(2, oh)) return std::nullopt;
        const bool colon = c.eat(':');
        if (colon || next_is_digit()) {
            if (!c.digits(2, om)) return std::nullopt;
            if (colon && c.eat(':')) {
                long f = 0;
                if (!c.digits(2, os) || !fraction(c, f)) return std::nullopt;
            }
        }
        if (oh > 23 || om > 59 || os > 59) return std::nullopt;
        // "-05:30" gives 5 * 3600 + 30 * 60 = 19800 s, stored as -19800; utc() subtracts it, so
        // 10:00 becomes 15:30 UTC.
        auto off = std::chrono::seconds{oh * 3600 + om * 60 + os};
        ts.offset = sign == '-' ? -off : off;
    }
    if (!c.done()) return std::nullopt;
    return ts;
}

}  // namespace mb

namespace mb {

std::string iso8601_utc(UtcTime t) {
    // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
    // microsecond before the epoch is 1969-12-31 23:59:59.999999.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - day};
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld+00:00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                  static_cast<long long>(hms.subseconds().count()));
    return out;
}

}  // namespace mb
