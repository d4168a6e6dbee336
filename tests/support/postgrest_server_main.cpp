// Serves JSON fixture tables the way PostgREST does: postgrest_test_server FIXTURE.json [PORT] [APIKEY]
#include <fstream>
#include <iostream>

#include "postgrest_server.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " FIXTURE.json [PORT] [APIKEY]\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    mb::Json fixture = mb::Json::parse(in);
    // Without a port the system picks a free one, and the line printed below shows which.
    int port = argc > 2 ? std::stoi(argv[2]) : 0;
    std::string key = argc > 3 ? argv[3] : "test-anon-key";
    mbtest::PostgrestServer server(key, "127.0.0.1", port);
    // The server already listens while the tables are loaded; the address is printed only
    // afterwards, so whoever waits for that line finds them there.
    server.load(fixture);
    std::cout << "PostgREST test server on " << server.url() << "/rest/v1 (apikey " << key << ")" << std::endl;
    server.wait_forever();
}
