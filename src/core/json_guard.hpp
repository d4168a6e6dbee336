#pragma once
// JSON from outside (the settings file, backend answers) read with limits, so a hostile or broken
// document can neither exhaust the stack nor stall the reader.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"

namespace mb {

struct JsonLimits {
    int max_depth = 64;             // far above any real record
    std::size_t max_members = 10'000;  // members of one object; ordered records insert in linear time
};

struct JsonLimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses `text`. Too deep a nesting or too large an object throws JsonLimitError; invalid JSON throws
// as Json::parse does. A number beyond the range of a double is kept as its text.
Json parse_json_checked(std::string_view text, const JsonLimits& limits = {});

}  // namespace mb
