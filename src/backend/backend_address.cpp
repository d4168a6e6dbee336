#include "backend/backend_address.hpp"

#include <tuple>

#include "backend/backend_client.hpp"
#include "core/loose.hpp"

namespace mb {

namespace {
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
    const auto at = authority.rfind('@');
    const std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    const auto close = hostport.find(']');
    const auto colon = hostport.find(':', close == std::string::npos ? 0 : close);
    std::string port = colon == std::string::npos ? std::string() : hostport.substr(colon + 1);
    if (port.empty()) port = tls ? "443" : "80";
    return {hostport.substr(0, colon), port};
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
    if (rest.empty() || rest.find_first_of("/?#:@") == 0)
        throw BackendError("Backend URL has no host name (got \"" + base + "\").");
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    a.authority = rest.substr(0, rest.find_first_of("/?#"));
    a.base = std::string(a.tls ? "https://" : "http://") + rest;
    std::tie(a.host, a.port) = split_authority(a.authority, a.tls);
    a.key = trim(key);
    if (a.key.empty()) throw BackendError("Backend key is empty.");
    if (a.key.find_first_of("\r\n") != std::string::npos) throw BackendError("Backend key holds a line break.");
    return a;
}

}  // namespace mb
