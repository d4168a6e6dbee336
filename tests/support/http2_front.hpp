#pragma once
// nghttpx on loopback: TLS and HTTP/2 in front of an HTTP/1.1 test server, as a hosted backend
// answers, with an access log that says which connection carried each request and when.
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace mbtest {

class Http2Front {
public:
    // Throws when nghttpx cannot be started or does not listen within a few seconds.
    explicit Http2Front(int backend_port);
    ~Http2Front();
    Http2Front(const Http2Front&) = delete;
    Http2Front& operator=(const Http2Front&) = delete;

    std::string url() const;  // https://localhost:PORT
    // The front's certificate: trust it through SSL_CERT_FILE.
    std::string cert_file() const;

    struct Request {
        int client_port = 0;  // one client connection, one port
        std::string protocol;  // the negotiated one: "h2" or "http/1.1"
        std::string target;
        double started = 0, ended = 0;  // seconds, on the front's clock
    };
    // Requests answered so far, as logged.
    std::vector<Request> requests() const;

private:
    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
};

}  // namespace mbtest
