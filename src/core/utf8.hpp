#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mb::utf8 {

// Decodes UTF-8; a byte that does not start a valid sequence becomes U+FFFD.
std::u32string decode(std::string_view s);
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut short.
bool valid(std::string_view s);
std::string encode(std::u32string_view s);
void append(std::string& out, char32_t cp);

// Lengths and cuts count code points, never bytes.
std::size_t length(std::string_view s);
std::string take(std::string_view s, std::size_t n);

// A combining mark is drawn on the letter before it and takes no column of its own.
bool is_combining(char32_t cp);
// East Asian wide and full-width characters (Chinese, Japanese, Korean) fill two columns of a monospaced line.
bool is_wide(char32_t cp);
// Columns in a monospaced line (the preview): combining marks count nothing, wide characters two.
std::size_t columns(std::string_view s);
// The first n columns, keeping the marks that belong to the last letter kept; a wide character that
// would straddle the edge is left out.
std::string take_columns(std::string_view s, std::size_t n);
// Cells on a printer's code page: every character but a combining mark prints as one (a wide one as "?").
std::size_t cells(std::string_view s);
std::string take_cells(std::string_view s, std::size_t n);

// Full Unicode upper case ("ṣọlá" -> "ṢỌLÁ", "ß" -> "SS"), for text shown on screen.
std::string to_upper_full(std::string_view s);
// White space of any script, the no-break and ideographic spaces and the byte-order mark included.
bool is_space(char32_t c);

// Case of ASCII and Latin-1 letters, the ones the printer's code page can show.
bool is_upper_letter(char32_t c);
bool is_lower_letter(char32_t c);
char32_t to_upper_letter(char32_t c);
char32_t to_lower_letter(char32_t c);

}  // namespace mb::utf8
