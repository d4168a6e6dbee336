/*
 * Starts nghttpx as a child on a free loopback port, with a certificate made for this instance,
 * and reads back its access log. The constructor returns only once a connection to the port
 * succeeds, so url() can be used at once. Certificate, key and logs lie in the instance's
 * temporary folder. The field order in the access log format given to nghttpx must match the order
 * in which requests() reads the fields.
 */
#include "http2_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_certificate.hpp"

extern char** environ;

namespace mbtest {

namespace {

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed again so that nghttpx can bind the port itself. Gives 0 on failure.
int free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// "2026-12-16T21:18:09.921Z" -> seconds within the day.
double seconds_of(const std::string& iso) {
    // Needs the text up to the milliseconds, 23 characters; anything shorter counts as 0. The
    // example gives 21 * 3600 + 18 * 60 + 9.921 = 76689.921.
    if (iso.size() < 23) return 0;
    return std::stoi(iso.substr(11, 2)) * 3600.0 + std::stoi(iso.substr(14, 2)) * 60.0 + std::stod(iso.substr(17, 6));
}

}  // namespace

Http2Front::Http2Front(int backend_port) {
    const Pem pem = make_localhost_certificate();
    write_file(dir_ / "cert.pem", pem.cert);
    write_file(dir_ / "key.pem", pem.key);
    port_ = free_loopback_port();
    // argv below holds pointers into these strings, so each is a named local that outlives the
    // spawn.
    const std::string front = "--frontend=127.0.0.1," + std::to_string(port_);
    const std::string back = "--backend=127.0.0.1," + std::to_string(backend_port);
    const std::string log = "--accesslog-file=" + (dir_ / "access.log").string();
    const std::string errors = "--errorlog-file=" + (dir_ / "error.log").string();
    const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    std::vector<const char*> argv = {"nghttpx", "--conf=/dev/null", front.c_str(), back.c_str(), "--workers=1",
                                     "--no-ocsp", log.c_str(), errors.c_str(),
                                     "--accesslog-format=$remote_port $alpn $time_iso8601 $request_time $request",
                                     key.c_str(), cert.c_str(), nullptr};
    const std::string out = (dir_ / "nghttpx.out").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Runs after the open above, so stderr joins stdout in the file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "nghttpx", &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself.
    if (rc != 0) throw std::runtime_error("nghttpx could not be started (is nghttp2-proxy installed?)");
    pid_ = pid;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);; ) {
        if (accepts(port_)) return;
        // A throwing constructor runs no destructor, so the child is killed and reaped here before
        // the throw.
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("nghttpx did not listen: " + read_file(dir_ / "error.log"));
}

Http2Front::~Http2Front() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows about two seconds (100 x 20 ms) for an orderly end before SIGKILL. With WNOHANG,
    // waitpid gives 0 while the child still runs.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string Http2Front::url() const { return "https://localhost:" + std::to_string(port_); }

std::string Http2Front::cert_file() const { return (dir_ / "cert.pem").string(); }

std::vector<Http2Front::Request> Http2Front::requests() const {
    std::vector<Request> out;
    std::istringstream in(read_file(dir_ / "access.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Request r;
        std::string when, method;
        double took = 0;
        // Reading stops at the target, leaving the rest of the line. A line that lacks a field, or
        // has no number where one belongs, is skipped.
        if (!(f >> r.client_port >> r.protocol >> when >> took >> method >> r.target)) continue;
        r.ended = seconds_of(when);
        // The stamp is taken as the end: 76689.921 with 0.250 taken started at 76689.671. Both
        // count from midnight, so compare them only within one day.
        r.started = r.ended - took;
        out.push_back(r);
    }
    return out;
}

}  // namespace mbtest
