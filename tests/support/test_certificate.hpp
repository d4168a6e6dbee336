#pragma once
// A certificate made for a test, never written into the project.
#include <string>

namespace mbtest {

struct Pem {
    std::string cert, key;
};

// A self-signed certificate for "localhost" only (no IP address), so a client that checks host names
// accepts it at localhost and refuses it at 127.0.0.1.
Pem make_localhost_certificate();

}  // namespace mbtest
