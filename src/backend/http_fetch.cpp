/*
 * Fetches one http or https address with a GET, within a size limit, a time limit for the whole
 * call and a number of redirects. http_get_answer loops over the redirects on one curl handle; for
 * each hop it checks the address, looks the host up and lets collect and keep_validators fill
 * objects that belong to that hop. A failed fetch throws, but an HTTP error status such as 404 is
 * returned in the answer. http_get passes on the body alone, so its callers do not see that
 * status.
 */
#include "backend/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "backend/backend_address.hpp"
#include "backend/curl_trust.hpp"
#include "core/activity_log.hpp"
#include "core/name_lookup.hpp"
#include "core/loose.hpp"

namespace mb {

namespace {

struct Sink {
    std::string body;
    std::size_t cap = 0;
    bool over = false;
};

size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    const size_t n = size * nmemb;
    // Tested before appending, so the body does not grow past the cap; one of exactly `cap` bytes
    // still passes.
    if (sink->body.size() + n > sink->cap) {
        sink->over = true;
        return 0;  // libcurl stops the transfer
    }
    sink->body.append(ptr, n);
    return n;
}

// Whole megabytes are shortened and other sizes stay exact: 2097152 gives "2 MB", 1500000 gives
// "1500000 bytes".
std::string size_text(std::size_t bytes) {
    return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes) + " bytes";
}

// Keeps the validators of the last answer (a redirect's own are dropped at the next status line).
size_t keep_validators(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* a = static_cast<HttpAnswer*>(userdata);
    const std::string line(ptr, size * nmemb);
    // rfind with position 0 matches only at the start of the line.
    if (line.rfind("HTTP/", 0) == 0) {
        a->etag.clear();
        a->last_modified.clear();
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over. Names are lowered
    // because servers differ in their case.
    if (colon != std::string::npos) {
        const std::string name = to_lower_ascii(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "etag") a->etag = value;
        if (name == "last-modified") a->last_modified = value;
    }
    return size * nmemb;
}

}  // namespace

std::string http_get(const std::string& url, const FetchLimits& limits) { return http_get_answer(url, limits).body; }

HttpAnswer http_get_answer(const std::string& url, const FetchLimits& limits, const std::string& if_none_match,
                           const std::string& if_modified_since) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw std::runtime_error("Could not initialise the HTTP client.");
    CURL* c = h.get();

    const auto began = std::chrono::steady_clock::now();
    auto left_ms = [&] {
        const long spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        // At least 1, because libcurl takes a timeout of 0 as no limit: with 5200 ms spent of 5000
        // the result is 1, not -200.
        return std::max(1L, limits.timeout_ms - spent);
    };
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // Validators come from an earlier answer of the same server; a line break would add a header.
    auto add = [&](const char* name, const std::string& value) {
        if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return;
        // curl_slist_append gives back the head of the same list, so the pointer is released
        // first; otherwise reset would free the list just extended.
        headers.reset(curl_slist_append(headers.release(), (std::string(name) + ": " + value).c_str()));
    };
    add("If-None-Match", if_none_match);
    add("If-Modified-Since", if_modified_since);

    // Redirects are followed here, not by libcurl: each address is looked up within what is left of the
    // limit (libcurl's own lookup cannot be cut short), and none leads from https to http.
    std::string address = trim(url);
    bool was_tls = false;
    for (long hop = 0;; ++hop) {
        const std::string lower = to_lower_ascii(address.substr(0, 8));
        if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
            throw std::runtime_error("only http:// and https:// addresses are fetched (got \"" + outside_text(address, 200) +
                                     "\")");
        const bool tls = lower.rfind("https://", 0) == 0;
        // Compared hop by hop: http may lead to https, but from then on each address must be
        // https.
        if (was_tls && !tls) throw std::runtime_error("the address redirects from https to http");
        was_tls = tls;
        const std::string rest = address.substr(address.find("://") + 3);
        std::pair<std::string, std::string> hp;
        try {
            hp = split_authority(rest.substr(0, rest.find_first_of("/?#")), tls);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(std::string("the address cannot be used: ") + e.what());
        }
        const auto& [host, port] = hp;
        // Each hop has a host of its own. The list must outlive the transfer, as libcurl only
        // points to it.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
        if (!is_ip_literal(host)) {
            const auto found = lookup_within(host, port, std::chrono::milliseconds(left_ms()));
            resolve.reset(curl_slist_append(nullptr, resolve_line(host, port, found).c_str()));
        }

        // Fresh for each hop, so the body of a redirect neither counts towards the cap nor ends up
        // in the answer.
        Sink sink;
        sink.cap = limits.max_bytes;
        HttpAnswer answer;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c, CURLOPT_URL, address.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_validators);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
        set_trusted_certificates(c);
        // Worked out after the lookup, so the time it took is already taken off.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left_ms());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Lets libcurl refuse a body by its announced length before reading it; collect covers
        // answers that announce none or grow when decoded.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

        const CURLcode rc = curl_easy_perform(c);
        // errbuf and the address list end with this hop while the handle lives on, so both
        // pointers are taken back before anything below can throw or continue.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
        // Comes before the general test, since a stop by collect shows up in rc as a mere write
        // error.
        if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
            throw std::runtime_error("the image is larger than " + size_text(limits.max_bytes));
        if (rc != CURLE_OK) throw std::runtime_error(outside_text(errbuf[0] ? errbuf : curl_easy_strerror(rc), 200));
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
        char* next = nullptr;
        const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 ||
                              answer.status == 307 || answer.status == 308;
        // Without a target to go to, a redirect status is returned as the answer. A 304 is not in
        // the list above and is returned too.
        if (redirect && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
            // With max_redirects at 3, hops 0 to 2 may lead on and a redirect at hop 3 throws, so
            // at most four requests are made.
            if (hop >= limits.max_redirects)
                throw std::runtime_error("the address redirects more than " + std::to_string(limits.max_redirects) +
                                         " times");
            // The text belongs to the handle, so it is copied before the handle is used again.
            address = next;
            continue;
        }
        answer.body = std::move(sink.body);
        return answer;
    }
}

}  // namespace mb
