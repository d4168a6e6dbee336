/*
 * Turns loosely typed JSON values into text, amounts, quantities and ids. The converters first ask
 * is_filled, or test for null in id_text, so missing members and blanks take a default before any
 * conversion is tried. What cannot be converted throws ValueError with the field name and the
 * value as JSON. Number texts go through trim and std::from_chars, which ignores the locale, and
 * must be used up to their last character.
 */
#include "core/loose.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf8.hpp"

namespace mb {

namespace {
// Lives as long as the program, so field can return a reference to it when there is no member to
// refer to.
const Json kNull;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The replace handler keeps dump from throwing on invalid UTF-8, which would hide the ValueError
// being built.
std::string quoted(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a])) ++a;
    while (b > a && is_blank(s[b - 1])) --b;
    // With ASCII at both ends no Unicode space can be left there, so the decoding is skipped. An
    // empty rest also returns here, before s[a] is read.
    if (a == b || (static_cast<unsigned char>(s[a]) < 0x80 && static_cast<unsigned char>(s[b - 1]) < 0x80))
        return std::string(s.substr(a, b - a));
    // Pasted ids bring no-break and other Unicode spaces along.
    std::u32string d = utf8::decode(s.substr(a, b - a));
    std::size_t x = 0, y = d.size();
    while (x < y && utf8::is_space(d[x])) ++x;
    while (y > x && utf8::is_space(d[y - 1])) --y;
    return utf8::encode(std::u32string_view(d).substr(x, y - x));
}

std::string to_lower_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string to_upper(std::string_view s) {
    std::u32string d = utf8::decode(s);
    for (char32_t& c : d) c = utf8::to_upper_letter(c);
    return utf8::encode(d);
}

// The reference points into the record, so it must not outlive or survive a change of it.
const Json& field(const Json& record, std::string_view key) {
    if (!record.is_object()) return kNull;
    auto it = record.find(key);
    return it == record.end() ? kNull : *it;
}

bool is_filled(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf");
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, r.ptr);
        // The shortest form of 5.0 is "5"; ".0" is added so that it still reads as a float. Forms
        // like "1e+22" are left alone.
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    return quoted(v);
}

std::string filled_text(const Json& record, std::string_view key) {
    const Json& v = field(record, key);
    return is_filled(v) ? value_text(v) : std::string();
}

std::string id_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_number_float()) {
        double d = v.get<double>();
        // An id sent as 12345.0 becomes "12345". Below 9e15 a double holds whole numbers exactly,
        // and the cast cannot overflow.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
            return std::to_string(static_cast<long long>(d));
    }
    return value_text(v);
}

bool parse_whole_text(std::string_view text, std::int64_t& out) {
    std::string t = trim(text);
    if (t.empty()) return false;
    std::size_t start = (t[0] == '+') ? 1 : 0;
    if (start == t.size()) return false;
    auto r = std::from_chars(t.data() + start, t.data() + t.size(), out);
    // from_chars takes no plus sign, so it is skipped by hand; without this test "+-5" would pass
    // as -5.
    if (start == 1 && t.size() > 1 && t[1] == '-') return false;
    // "12x" stops at the x and is refused, but out already holds 12 by then: use out only when
    // this returns true.
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

double as_amount(const Json& v, std::string_view name) {
    if (!is_filled(v)) return 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string t = trim(v.get_ref<const std::string&>());
        const char* b = t.data();
        const char* e = b + t.size();
        if (b != e && *b == '+') {
            ++b;
            if (b != e && *b == '-') b = e;  // "+-5" is no decimal text
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        // Refuses blank text, trailing characters as in "5 kg", and "inf" or "nan", which
        // from_chars itself accepts.
        if (b != e && r.ec == std::errc() && r.ptr == e && std::isfinite(d)) return d;
    }
    throw ValueError(std::string(name) + " " + quoted(v) + " is not an amount");
}

std::int64_t as_quantity(const Json& v, std::string_view name) {
    if (!is_filled(v)) return 1;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        // 2.9 gives 2 and -2.9 gives -2. The bound stays below the int64 maximum of about 9.22e18,
        // so the cast is defined.
        double d = std::trunc(v.get<double>());
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    std::int64_t q = 0;
    if (v.is_string() && parse_whole_text(v.get_ref<const std::string&>(), q)) return q;
    throw ValueError(std::string(name) + " " + quoted(v) + " is not a whole number");
}

}  // namespace mb
