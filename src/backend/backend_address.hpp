#pragma once
// The backend's address and key as the settings give them, read once the same way for every use: the
// REST reads and the Realtime socket.
#include <string>
#include <utility>
#include <vector>

namespace mb {

struct BackendAddress {
    std::string base;       // "https://host[:port][/prefix]": blanks and final slashes gone, scheme in lower case
    bool tls = true;        // https
    std::string authority;  // "host[:port]" as written, "[::1]:8080" included
    std::string host;       // without the port; an IPv6 literal keeps its brackets
    std::string port;       // as written, or 443 / 80
    std::string key;        // the anon key, without surrounding blanks
};

// "host:port" -> host ("[::1]" keeps its brackets) and port (443 / 80 when none is written). Throws
// std::invalid_argument for a user name or password before the host, an empty or unusable port, an
// unclosed "[" or no host: every address the agent reads (the backend's, Realtime's, a logo's) is read
// by this one function.
std::pair<std::string, std::string> split_authority(const std::string& authority, bool tls);

// The Host header for `host` (as split_authority gives it, brackets kept) on `port`: the port left out
// when it is the scheme's own.
std::string host_header(const std::string& host, const std::string& port, bool tls);

// "host:port:addr1,[addr6]": addresses looked up by us, in the form libcurl takes them (CURLOPT_RESOLVE).
std::string resolve_line(const std::string& host, const std::string& port, const std::vector<std::string>& addresses);

// Throws BackendError when the address or key cannot be used.
BackendAddress parse_backend_address(const std::string& url, const std::string& key);

}  // namespace mb
