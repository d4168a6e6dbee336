#pragma once
// A private PostgreSQL for a test: Debian's server, a cluster made with initdb in a folder of its own,
// started with pg_ctl on a loopback port (and a socket in that folder), stopped and removed at the end.
// Run as root, the server runs as the postgres user, as PostgreSQL insists.
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace mbtest {

class PostgresServer {
public:
    // Throws std::runtime_error, with the tools' output, when the server cannot be made or started.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    int port() const { return port_; }
    // libpq's connection string as the cluster's superuser, over TCP on loopback.
    std::string conninfo() const;
    // The folder of the server's programs (initdb, pg_ctl, postgres), or empty when none is installed.
    static std::filesystem::path bin_dir();

private:
    // Runs one of the server's programs, as the postgres user when this process is root; its output.
    std::string run(const std::string& program, const std::string& args, int& status) const;
    TempDir dir_;
    std::filesystem::path data_;
    int port_ = 0;
    bool started_ = false;
};

}  // namespace mbtest
