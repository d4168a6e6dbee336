/*
 * Decodes, checks, measures, cuts and changes the case of UTF-8 text. Functions that work on
 * characters first turn the bytes into code points with decode() and build results again with
 * append(), so malformed input turns into U+FFFD instead of failing. Columns and cells share one
 * cutting routine and differ only in the width function they pass. valid() applies the same
 * sequence tests as decode() but stops at the first bad byte.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <utility>

namespace mb::utf8 {

namespace {
#include "core/upper_table.inc"
}  // namespace

std::string to_upper_full(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : decode(s)) {
        // The binary search needs kUpper sorted by code point. An entry may hold several
        // characters, so the result can be longer than the input; a code point without an entry is
        // copied.
        auto it = std::lower_bound(std::begin(kUpper), std::end(kUpper), cp,
                                   [](const auto& p, char32_t v) { return p.first < v; });
        if (it != std::end(kUpper) && it->first == cp)
            out += it->second;
        else
            append(out, cp);
    }
    return out;
}

bool is_space(char32_t c) {
    // Also covers the zero-width space U+200B, the end of the 0x2000 range.
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

bool valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int extra = 0;
        // `min` is the smallest code point that needs this sequence length. C0 80 decodes to 0,
        // below 0x80, and is refused as overlong.
        char32_t cp = 0, min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0)
            extra = 1, cp = b & 0x1F, min = 0x80;
        else if ((b & 0xF0) == 0xE0)
            extra = 2, cp = b & 0x0F, min = 0x800;
        else if ((b & 0xF8) == 0xF0)
            extra = 3, cp = b & 0x07, min = 0x10000;
        else
            return false;
        // The lead byte and its `extra` followers must all be present: E2 82 at the end leaves 2
        // bytes where 3 are needed.
        if (s.size() - i <= static_cast<std::size_t>(extra)) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// After a bad sequence only one byte is skipped, so a good character right behind it is not lost:
// E2 82 41 gives U+FFFD, U+FFFD, "A".
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        int extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (i + extra >= s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Tested after the whole sequence is read, since overlong forms, surrogates and values
        // past U+10FFFF show only in the finished number.
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// Picks the shortest form by size: U+20AC falls below 0x10000 and becomes E2 82 AC. The range is
// not checked, so the caller has to pass a valid code point.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append(out, cp);
    return out;
}

std::size_t length(std::string_view s) { return decode(s).size(); }

std::string take(std::string_view s, std::size_t n) {
    std::u32string d = decode(s);
    // Text that fits comes back byte for byte, malformed bytes included; cut text is re-encoded
    // and carries U+FFFD in their place.
    if (d.size() <= n) return std::string(s);
    d.resize(n);
    return encode(d);
}

bool is_combining(char32_t cp) {
    return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

bool is_wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x2FFFD) || (c >= 0x30000 && c <= 0x3FFFD);
}

namespace {
// The prefix of s that fits n columns, with `width` giving each character's.
template <class Width>
std::string take_prefix(std::string_view s, std::size_t n, Width width) {
    const std::u32string d = decode(s);
    std::size_t used = 0, end = 0;
    for (; end < d.size(); ++end) {
        const std::size_t w = width(d[end]);
        // A zero-width mark passes even when the line is full, so "e", U+0301, "x" cut to 1 keeps
        // the e with its accent. Two wide characters cut to 3 columns keep only the first, since 2
        // + 2 exceeds 3, and nothing after it is tried.
        if (w > 0 && used + w > n) break;
        used += w;
    }
    if (end == d.size()) return std::string(s);
    return encode(std::u32string_view(d).substr(0, end));
}

// Combining marks are tested first, so they count 0 whatever is_wide would say.
std::size_t column_width(char32_t cp) { return is_combining(cp) ? 0 : is_wide(cp) ? 2 : 1; }
std::size_t cell_width(char32_t cp) { return is_combining(cp) ? 0 : 1; }
}  // namespace

std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (char32_t cp : decode(s)) n += column_width(cp);
    return n;
}

std::string take_columns(std::string_view s, std::size_t n) { return take_prefix(s, n, column_width); }

std::size_t cells(std::string_view s) {
    std::size_t n = 0;
    for (char32_t cp : decode(s)) n += cell_width(cp);
    return n;
}

std::string take_cells(std::string_view s, std::size_t n) { return take_prefix(s, n, cell_width); }

// 0xD7 is the multiplication sign, in the middle of the Latin-1 capitals; is_lower_letter leaves
// out the division sign 0xF7 likewise.
bool is_upper_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7); }

bool is_lower_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xDF && c <= 0xFF && c != 0xF7); }

// ß and ÿ have no single upper-case letter here and stay as they are.
char32_t to_upper_letter(char32_t c) { return is_lower_letter(c) && c != 0xDF && c != 0xFF ? c - 32 : c; }

// Capitals lie 32 below their small letters in both ranges: 0xC9 (É) becomes 0xE9 (é). The results
// end at 0xFE and skip 0xDF, so to_upper_letter can turn each one back.
char32_t to_lower_letter(char32_t c) { return is_upper_letter(c) ? c + 32 : c; }

}  // namespace mb::utf8
