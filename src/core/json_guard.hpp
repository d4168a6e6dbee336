#pragma once
// JSON from outside (the settings file, backend answers) read with limits, so a hostile or broken
// document can neither exhaust the stack nor stall the reader.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"

namespace mb {

// What the text becomes counts, not its length: `[{},{},...]` is tiny gzipped and millions of values parsed.
struct JsonLimits {
    int max_depth = 64;                  // far above any real record
    std::size_t max_members = 10'000;    // members of one object; ordered records insert in linear time
    std::size_t max_elements = 100'000;  // elements of one array
    std::size_t max_values = 2'000'000;  // values and keys in the whole document
};

struct JsonLimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses `text`. Too deep a nesting, too large an object or array, or too many values throws JsonLimitError
// before anything is built; invalid JSON throws
// as Json::parse does. A number beyond the range of a double is kept as its text.
Json parse_json_checked(std::string_view text, const JsonLimits& limits = {});

}  // namespace mb
