/*
 * Runs a throwaway PostgreSQL cluster for as long as the object lives. The constructor finds the
 * installed programs, runs initdb on the data folder, picks a port and starts the server with
 * pg_ctl, in that order, and throws with the tools' output when one of them fails. Both programs
 * go through one shell helper that returns the output and an exit status. Tests connect with the
 * string built from the chosen port.
 */
#include "postgres_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace mbtest {

namespace {
const char* const SUPERUSER = "mb";

// A loopback port nothing listens on now.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Makes one shell word of a path or option string. A quote inside closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

std::filesystem::path PostgresServer::bin_dir() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // With an error code a missing folder gives an empty loop instead of an exception, and the
    // result is an empty path.
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
        if (std::filesystem::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
    if (found.empty()) return {};
    // The newest major version.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // Compared as numbers, since as text 9 would sort after 15.
        return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
    });
    return found.back();
}

std::string PostgresServer::run(const std::string& program, const std::string& args, int& status) const {
    std::string cmd = quoted((bin_dir() / program).string()) + " " + args + " 2>&1";
    if (::geteuid() == 0) cmd = "runuser -u postgres -- " + cmd;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return "cannot run " + program;
    }
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
    const int rc = ::pclose(p);
    // A program ended by a signal has no exit code and counts as -1, a failure to the caller.
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

PostgresServer::PostgresServer() : data_(dir_ / "data") {
    if (bin_dir().empty()) throw std::runtime_error("no PostgreSQL server is installed (Debian's postgresql)");
    std::error_code ec;
    if (::geteuid() == 0) {
        // The server's user must own its folder.
        if (::system(("chown postgres: " + quoted(dir_.path().string())).c_str()) != 0)
            throw std::runtime_error("cannot give " + dir_.path().string() + " to the postgres user");
    }
    int status = 0;
    std::string out = run("initdb", "-D " + quoted(data_.string()) + " -U " + SUPERUSER +
                                        " -A trust -E UTF8 --locale=C.UTF-8 --no-sync",
                          status);
    if (status != 0) throw std::runtime_error("initdb failed:\n" + out);
    port_ = free_port();
    // The socket path is quoted here for the shell that pg_ctl starts the server with, and the
    // whole string again below for ours.
    const std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                             quoted(dir_.path().string()) + " -F -c fsync=off -c full_page_writes=off";
    // The log file takes the server's output; left on our pipe, it would keep run() reading for as
    // long as the server lives.
    out = run("pg_ctl", "-D " + quoted(data_.string()) + " -l " + quoted((dir_ / "server.log").string()) + " -w -t 30 -o " +
                            quoted(opts) + " start",
              status);
    if (status != 0) throw std::runtime_error("pg_ctl start failed:\n" + out + read_file(dir_ / "server.log"));
    started_ = true;
}

PostgresServer::~PostgresServer() {
    if (!started_) return;
    int status = 0;
    // Waits for the server to end before the members, its folder among them, are destroyed.
    run("pg_ctl", "-D " + quoted(data_.string()) + " -m immediate -w stop", status);
}

std::string PostgresServer::conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=" + SUPERUSER + " connect_timeout=5";
}

}  // namespace mbtest
