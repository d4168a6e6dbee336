#pragma once
// Which certificates HTTPS answers must chain to: the system's, or the file SSL_CERT_FILE names, as
// OpenSSL (and with it the Realtime socket) reads them.
#include <curl/curl.h>

#include <cstdlib>

namespace mb {

inline void set_trusted_certificates(CURL* h) {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
}

}  // namespace mb
