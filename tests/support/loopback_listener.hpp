#pragma once
// Loopback peers owned by a test: a TCP listener standing in for a network printer. Every socket is
// close-on-exec: a program the test starts must not hold a listener open after the test closed it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mbtest {

// Everything a connection sends until the peer hangs up (or stays silent for 5 s).
inline std::string read_to_end(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A listening socket on 127.0.0.1 at a free port.
inline int listen_loopback(int& port, int backlog, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, backlog);
    return fd;
}

// A listening socket on 127.0.0.1 at exactly `port` (taken again at once after an earlier one closed),
// or -1 when the port is in use.
inline int listen_loopback_at(int port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// As listen_loopback, at a free port below the range the system takes connecting ports from: a client that
// connects while nothing listens there can never be given that same port and connect to itself.
inline int listen_loopback_fixed(int& port, int backlog) {
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid() * 7919u)};
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    const int first = 10000, span = std::max(1000, low - first);
    for (int tries = 0; tries < 200; ++tries) {
        const int candidate = first + static_cast<int>(next++ % static_cast<unsigned>(span));
        if (const int fd = listen_loopback_at(candidate, backlog); fd >= 0) {
            port = candidate;
            return fd;
        }
    }
    return listen_loopback(port, backlog);
}

// A loopback listener that accepts one connection and does what the test says with it.
class Listener {
public:
    explicit Listener(int rcvbuf = 0) { fd_ = listen_loopback(port_, 4, rcvbuf); }
    ~Listener() {
        join();
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    int port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    // Reads one connection to its end; waits `accept_ms` for the peer to connect.
    void read_all(int accept_ms = 5000) {
        thread_ = std::thread([this, accept_ms] {
            client_ = accept_within(accept_ms);
            if (client_ < 0) return;
            received = read_to_end(client_);
            ::close(client_);
            client_ = -1;
        });
    }
    void accept_never_read() {
        thread_ = std::thread([this] { client_ = accept_within(5000); });
    }
    void accept_and_reset() {
        thread_ = std::thread([this] {
            int c = accept_within(5000);
            if (c < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            linger l{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(c);
        });
    }

    std::string received;  // complete once join() returns

private:
    int accept_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::thread thread_;
};


// A network printer on loopback that takes any number of jobs, one connection each.
// A job as the printer prints it: the status questions (DLE EOT) the agent asks first on the line taken
// off; empty when the connection carried only questions.
inline std::string without_status_questions(std::string job) {
    while (job.size() >= 3 && job[0] == 0x10 && job[1] == 0x04) job.erase(0, 3);
    return job;
}

class JobListener {
public:
    // With `on_job`, each job is handed over as it arrives and not kept (long runs stay small).
    explicit JobListener(std::function<void(std::string&&)> on_job = {}) : on_job_(std::move(on_job)) {
        fd_ = listen_loopback_fixed(port_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~JobListener() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return active_ == 0; });
    }
    // Down: connections are refused until it is up again, on the same port.
    void set_down(bool down) { down_ = down; }
    // Resetting: each connection is taken, a little of it read, and reset; nothing of it is kept.
    void set_resetting(bool resetting) { resetting_ = resetting; }
    int port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

    // Every finished job so far, once at least `n` have arrived or the time is up.
    std::vector<std::string> wait_jobs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return jobs_.size() >= n; });
        return jobs_;
    }
    std::vector<std::string> jobs() {
        std::lock_guard lk(mu_);
        return jobs_;
    }
    // When each job's last byte had arrived (the printer hung up).
    std::vector<std::chrono::steady_clock::time_point> job_times() {
        std::lock_guard lk(mu_);
        return times_;
    }

private:
    void serve() {
        while (!stop_) {
            if (fd_ < 0) {
                if (down_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                fd_ = listen_loopback_at(port_, 16);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                // Nothing waits to be taken, so going down now drops no connection the sender could think
                // delivered; from here on connecting is refused, as with a printer switched off.
                if (down_) {
                    ::close(fd_);
                    fd_ = -1;
                }
                continue;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (resetting_) {
                char some[64];
                (void)::recv(c, some, sizeof some, 0);
                linger l{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(c);
                continue;
            }
            // Each connection is read on a thread of its own, as a printer's buffer takes a job while
            // the next connects: a slow one never fills the queue of connections waiting to be taken.
            {
                std::lock_guard lk(mu_);
                ++active_;
            }
            std::thread([this, c] {
                std::string job = read_to_end(c);
                const auto at = std::chrono::steady_clock::now();
                // Recorded before the hang-up the sender waits for, so jobs stand in the order they were sent.
                if (on_job_) {
                    on_job_(std::move(job));
                } else {
                    std::lock_guard lk(mu_);
                    jobs_.push_back(std::move(job));
                    times_.push_back(at);
                }
                ::close(c);
                std::lock_guard lk(mu_);
                --active_;
                cv_.notify_all();
            }).detach();
        }
    }


    std::function<void(std::string&&)> on_job_;
    std::atomic<bool> down_{false};
    std::atomic<bool> resetting_{false};
    int active_ = 0;  // connections being read
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> jobs_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace mbtest
