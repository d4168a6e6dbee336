/*
 * Runs each name lookup on a detached thread and hands the outcome to callbacks.
 * lookup_in_background keeps a table of host and port pairs under way, where later callers for the
 * same pair add their callback instead of starting a thread. lookup_within builds a blocking call
 * with a time limit on top, waiting on state it shares with its callback. The table and the test
 * hook each have their own mutex, and neither is held while a lookup or a callback runs.
 */
#include "core/name_lookup.hpp"

#include "core/stop_check.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace mb {

namespace {

// Guards the function that hook() returns; take it before calling hook().
std::mutex hook_mu;
std::function<LookupResult(const std::string&, const std::string&)>& hook() {
    static std::function<LookupResult(const std::string&, const std::string&)> h;
    return h;
}

LookupResult system_lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    LookupResult r;
    const int rc = ::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &found);
    if (rc != 0) {
        r.error = gai_strerror(rc);
        return r;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* at = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        if (inet_ntop(a->ai_family, at, text, sizeof text)) {
            std::string s = text;
            bool seen = false;
            // The same address can be listed more than once; the first one stays, so the
            // resolver's order is kept.
            for (const auto& e : r.addresses) seen = seen || e == s;
            if (!seen) r.addresses.push_back(s);
        }
    }
    ::freeaddrinfo(found);
    // Keeps the rule that a result without addresses carries an error, which lookup_within puts in
    // its message.
    if (r.addresses.empty()) r.error = "no address found";
    return r;
}

}  // namespace

bool is_ip_literal(const std::string& host) {
    std::string h = host;
    // "[::1]" is tested as "::1", since inet_pton takes no brackets.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void set_name_lookup_for_tests(std::function<LookupResult(const std::string&, const std::string&)> lookup) {
    std::lock_guard lk(hook_mu);
    hook() = std::move(lookup);
}

namespace {

// The lookups under way, each with whoever waits for it: a lookup that hangs holds one thread however
// often it is asked for, and at most MAX_LOOKUPS hang at once.
constexpr std::size_t MAX_LOOKUPS = 8;
// A key is present exactly while its lookup is under way, so the size of the map is the number of
// lookups that count against the limit.
struct InFlight {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::vector<std::function<void(LookupResult)>>> waiting;
};
InFlight& in_flight() {
    static auto* f = new InFlight;  // never destroyed: a lookup left behind may end after the program
    return *f;
}

}  // namespace

// Callbacks normally run on the lookup's thread, but a refusal calls done on the caller's own
// thread before this returns. So the caller must not hold a lock that done takes.
void lookup_in_background(const std::string& host, const std::string& port, std::function<void(LookupResult)> done) {
    std::function<LookupResult(const std::string&, const std::string&)> lookup;
    {
        std::lock_guard lk(hook_mu);
        // Copied under the lock, so replacing the hook later does not disturb a lookup that is
        // running.
        lookup = hook() ? hook() : system_lookup;
    }
    InFlight& f = in_flight();
    const auto key = std::make_pair(host, port);
    {
        std::unique_lock lk(f.mu);
        // Tested before the limit: joining costs no thread, so it works even when the table is
        // full.
        if (auto it = f.waiting.find(key); it != f.waiting.end()) {
            it->second.push_back(std::move(done));  // joins the one under way
            return;
        }
        if (f.waiting.size() >= MAX_LOOKUPS) {
            // Released first, so that done may itself call into the table without a deadlock.
            lk.unlock();
            LookupResult busy;
            busy.error = "too many name lookups are still unanswered";
            done(std::move(busy));
            return;
        }
        // Entered before the thread starts, so even an instant answer finds its waiter.
        f.waiting[key].push_back(std::move(done));
    }
    // Captures by value, because the thread outlives this call and its arguments.
    std::thread([key, lookup = std::move(lookup)] {
        LookupResult r;
        try {
            r = lookup(key.first, key.second);
        } catch (const std::exception& e) {
            r.error = e.what();
        }
        std::vector<std::function<void(LookupResult)>> waiters;
        {
            InFlight& f = in_flight();
            std::lock_guard lk(f.mu);
            // Taking the waiters and erasing the key under one lock loses nobody: a caller
            // arriving later finds no key and starts a new lookup.
            waiters = std::move(f.waiting[key]);
            f.waiting.erase(key);
        }
        for (auto& w : waiters) w(r);
    }).detach();
}

std::size_t lookups_in_flight() {
    InFlight& f = in_flight();
    std::lock_guard lk(f.mu);
    return f.waiting.size();
}

std::vector<std::string> lookup_within(const std::string& host, const std::string& port,
                                       std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<LookupResult> result;
    };
    // Shared ownership lets an answer that arrives after a timeout still write to live memory.
    auto shared = std::make_shared<Shared>();
    lookup_in_background(host, port, [shared](LookupResult r) {
        std::lock_guard lk(shared->mu);
        shared->result = std::move(r);
        shared->cv.notify_all();
    });
    // Locked only now: a refused lookup has already run the callback on this thread, and it takes
    // the same mutex.
    std::unique_lock lk(shared->mu);
    // A stop ends the wait: the lookup goes on alone and its answer is dropped.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!shared->result && std::chrono::steady_clock::now() < until) {
        if (stop_requested()) throw LookupTimeout("the name lookup of " + host + " was stopped");
        // Waits in slices of at most 100 ms, because a stop request does not wake this condition
        // and must be polled.
        shared->cv.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    }
    // Looks at the result, not the clock: an answer that came just as the limit ran out still
    // counts.
    if (!shared->result) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", std::chrono::duration<double>(limit).count());
        throw LookupTimeout("the name lookup of " + host + " took longer than " + secs + " s");
    }
    if (shared->result->addresses.empty())
        throw std::runtime_error("cannot look up " + host + ": " + shared->result->error);
    return shared->result->addresses;
}

}  // namespace mb
