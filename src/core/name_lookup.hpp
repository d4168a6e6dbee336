#pragma once
// Name lookups that a limit can end. getaddrinfo cannot be interrupted (and libcurl's threaded resolver
// waits for it on cleanup), so each lookup runs on a thread of its own that the caller may leave behind.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mb {

struct LookupResult {
    std::vector<std::string> addresses;  // numeric, "192.0.2.1" or "2001:db8::1"
    std::string error;                   // set when there are none
};

// Looks `host` up on a thread of its own and calls `done` there with the outcome. A lookup of the same
// host and port already under way is joined, not started again; when too many are unanswered (a resolver
// that hangs), `done` is told so at once.
void lookup_in_background(const std::string& host, const std::string& port, std::function<void(LookupResult)> done);
// How many lookups are under way (each holds a thread).
std::size_t lookups_in_flight();

// Thrown when a lookup outlasts its limit.
struct LookupTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The addresses of `host`, within `limit`. Throws LookupTimeout when it takes longer or the calling
// thread's work is stopped (stop_check.hpp), std::runtime_error when it fails.
std::vector<std::string> lookup_within(const std::string& host, const std::string& port,
                                       std::chrono::milliseconds limit);

// Whether `host` is an IP address already (no lookup needed); brackets around IPv6 allowed.
bool is_ip_literal(const std::string& host);

// For tests: stands in for the system's lookup (empty restores it).
void set_name_lookup_for_tests(std::function<LookupResult(const std::string& host, const std::string& port)> lookup);

}  // namespace mb
