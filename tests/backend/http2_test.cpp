// Through a TLS front that speaks HTTP/2, as the hosted backend does: an order's reads share one
// connection and are answered together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "backend/backend_client.hpp"
#include "backend/http_fetch.hpp"
#include "backend/lookups.hpp"
#include "http2_front.hpp"
#include "iso_time.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"

using namespace std::chrono_literals;

namespace {

// SSL_CERT_FILE for the scope: the client trusts the front's certificate as it would a system one.
struct Trust {
    explicit Trust(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~Trust() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(Http2Front, AnOrdersReadsShareOneConnectionAndOverlap) {
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    server.set_delay(300ms);  // each read takes this long at the backend, so reads made together overlap
    mbtest::Http2Front front(server.port());
    Trust trust(front.cert_file());

    mb::BackendClient sb(front.url(), server.apikey());
    const mb::Json order = mbtest::restaurant_order("O1", mbtest::iso_utc());
    const auto paths = mb::order_read_paths(sb, order, "V1");
    ASSERT_GE(paths.size(), 6u);
    sb.prefetch(paths);
    for (const auto& p : paths) EXPECT_NO_THROW(sb.get_rows(p)) << p;

    std::vector<mbtest::Http2Front::Request> logged;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if ((logged = front.requests()).size() >= paths.size()) break;
    ASSERT_EQ(logged.size(), paths.size());
    std::set<int> connections;
    double last_start = 0, first_end = 1e9;
    for (const auto& r : logged) {
        EXPECT_EQ(r.protocol, "h2") << r.target;
        connections.insert(r.client_port);
        last_start = std::max(last_start, r.started);
        first_end = std::min(first_end, r.ended);
    }
    EXPECT_EQ(connections.size(), 1u);
    // Every read began before the first one was answered.
    EXPECT_LT(last_start, first_end);

    // The next order's reads ride the same connection.
    sb.prefetch(mb::order_read_paths(sb, mbtest::restaurant_order("O2", mbtest::iso_utc()), "V1"));
    sb.forget_prefetched();
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (front.requests().size() >= 2 * paths.size()) break;
    for (const auto& r : front.requests()) connections.insert(r.client_port);
    EXPECT_EQ(connections.size(), 1u);
}

// A logo address over https may not lead to one over http, where anyone on the way could change it.
TEST(Http2Front, ALogoRedirectFromHttpsToHttpIsRefused) {
    mbtest::PostgrestServer server;
    server.serve_file("/files/logo.bmp", 200, "image/bmp", "BM", "");
    server.serve_file("/files/down", 302, "text/plain", "", server.file_url("/files/logo.bmp"));
    server.serve_file("/files/across", 302, "text/plain", "", "/files/logo.bmp");
    mbtest::Http2Front front(server.port());
    Trust trust(front.cert_file());
    try {
        mb::http_get(front.url() + "/files/down");
        ADD_FAILURE() << "followed to http";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "the address redirects from https to http");
    }
    // Within https, a redirect is followed.
    EXPECT_EQ(mb::http_get(front.url() + "/files/across"), "BM");
}

}  // namespace
