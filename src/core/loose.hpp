#pragma once
// Reading rules for the loose key-value records that the backend returns.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mb {

// A value that the reading rules cannot convert; the message names the field and the value.
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The member `key` of `record`, or null when the record lacks it or is no object.
const Json& field(const Json& record, std::string_view key);

// Filled unless null, false, zero, empty text or an empty collection.
bool is_filled(const Json& v);

// A text shows unchanged, a whole number as its digits, anything else in its plain form.
std::string value_text(const Json& v);

// The value text of `record[key]` when it is filled, else empty text.
std::string filled_text(const Json& record, std::string_view key);

// Identifiers are text whatever JSON type the backend sends; null gives empty text.
std::string id_text(const Json& v);

// Not filled gives 0; a number or decimal text gives its value; anything else throws.
double as_amount(const Json& v, std::string_view name);

// Not filled gives 1; a number is cut toward zero; whole-number text counts; anything else throws.
std::int64_t as_quantity(const Json& v, std::string_view name);

// Text of a whole number (blanks around allowed), or nothing.
bool parse_whole_text(std::string_view text, std::int64_t& out);

std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace mb
