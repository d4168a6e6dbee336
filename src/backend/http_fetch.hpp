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

struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string etag, last_modified;  // the final answer's validators, when it has them
};

// A GET of an http:// or https:// address, whatever the status; throws with a message when no answer
// came. With validators of a copy already held, an unchanged resource answers 304 with no body.
HttpAnswer http_get_answer(const std::string& url, const FetchLimits& limits = {},
                           const std::string& if_none_match = "", const std::string& if_modified_since = "");

// The body of a GET, whatever the status.
std::string http_get(const std::string& url, const FetchLimits& limits = {});

}  // namespace mb
