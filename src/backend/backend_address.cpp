/*
 * Turns the address and key from the settings into checked parts, and formats such parts for
 * libcurl and for a Host header. parse_backend_address checks the scheme, cuts out the authority
 * and hands it to split_authority, whose std::invalid_argument it turns into a BackendError.
 * Nothing here keeps state or touches the network.
 */
#include "backend/backend_address.hpp"

#include <stdexcept>
#include <tuple>

#include "backend/backend_client.hpp"
#include "core/loose.hpp"

namespace mb {

namespace {
// `prefix` must be in lower case already, since only `s` is folded. A string shorter than the
// prefix simply compares unequal.
bool starts_with_ci(const std::string& s, const std::string& prefix) {
    return to_lower_ascii(s.substr(0, prefix.size())) == prefix;
}
}  // namespace

std::string resolve_line(const std::string& host, const std::string& port, const std::vector<std::string>& addresses) {
    std::string line = host + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& a = addresses[i];
        line += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    return line;
}

std::pair<std::string, std::string> split_authority(const std::string& authority, bool tls) {
    // A key belongs in the key setting: libcurl would send a password in the clear and Realtime would look
    // the whole "user:password@host" up as a name.
    if (authority.find('@') != std::string::npos)
        throw std::invalid_argument("it holds a user name or password before the host; give the address alone");
    std::size_t colon = std::string::npos;
    // Colons inside [ ] belong to the address, so the port's colon is looked for only right after
    // the bracket: "[::1]:8080" has ] at 4 and the colon at 5.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) throw std::invalid_argument("it has an unclosed [");
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') throw std::invalid_argument("it has something after ] that is no port");
            colon = close + 1;
        }
    } else {
        colon = authority.find(':');
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos)
            throw std::invalid_argument("an IPv6 address must be in [ ]");
    }
    // Without a colon, npos makes substr take the whole authority.
    const std::string host = authority.substr(0, colon);
    if (host.empty() || host == "[]") throw std::invalid_argument("it has no host name");
    if (colon == std::string::npos) return {host, tls ? "443" : "80"};
    const std::string port = authority.substr(colon + 1);
    if (port.empty()) throw std::invalid_argument("it has a \":\" but no port after it");
    // The length is tested first so that stoi sees five digits at most and cannot overflow;
    // "99999" converts and then fails the range.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
        throw std::invalid_argument("its port is not a number from 1 to 65535");
    return {host, port};
}

std::string host_header(const std::string& host, const std::string& port, bool tls) {
    return port == (tls ? "443" : "80") ? host : host + ":" + port;
}

BackendAddress parse_backend_address(const std::string& url, const std::string& key) {
    BackendAddress a;
    std::string base = trim(url);
    if (base.empty()) throw BackendError("Backend URL is empty.");
    if (starts_with_ci(base, "https://")) {
        a.tls = true;
    } else if (starts_with_ci(base, "http://")) {
        a.tls = false;
    } else {
        throw BackendError("Backend URL must start with https:// (got \"" + base + "\").");
    }
    std::string rest = base.substr(base.find("://") + 3);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    a.authority = rest.substr(0, rest.find_first_of("/?#"));
    try {
        std::tie(a.host, a.port) = split_authority(a.authority, a.tls);
    } catch (const std::invalid_argument& e) {
        // Not the address itself: it may hold a password.
        throw BackendError(std::string("Backend URL cannot be used: ") + e.what() + ".");
    }
    a.base = std::string(a.tls ? "https://" : "http://") + rest;
    a.key = trim(key);
    if (a.key.empty()) throw BackendError("Backend key is empty.");
    // The key is sent inside header lines, where a line break would start another header.
    if (a.key.find_first_of("\r\n") != std::string::npos) throw BackendError("Backend key holds a line break.");
    return a;
}

}  // namespace mb
