#pragma once
// One bounded HTTP GET, for the vendor's logo.
#include <cstddef>
#include <string>

namespace mb {

struct FetchLimits {
    long timeout_ms = 8'000;
    long max_redirects = 3;
    std::size_t max_bytes = 8u << 20;  // a logo; an endless answer must not fill memory
};

// The body of a GET of an http:// or https:// address, whatever the status. Throws with a message.
std::string http_get(const std::string& url, const FetchLimits& limits = {});

}  // namespace mb
