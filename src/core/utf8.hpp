#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mb::utf8 {

// Decodes UTF-8; a byte that does not start a valid sequence becomes U+FFFD.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append(std::string& out, char32_t cp);

// Lengths and cuts count code points, never bytes.
std::size_t length(std::string_view s);
std::string take(std::string_view s, std::size_t n);

}  // namespace mb::utf8
