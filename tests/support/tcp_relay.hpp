#pragma once
// A relay on loopback in front of one port, which a test can cut: while cut, nothing passes either way
// and new connections wait, as with a network that went away without a word; when the cut ends, the
// connections it stalled are closed (as their peers would have given up) and new ones pass again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"

namespace mbtest {

class TcpRelay {
public:
    explicit TcpRelay(int to_port) : to_port_(to_port) {
        listen_fd_ = listen_loopback(port_, 64);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TcpRelay() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> pipes;
        {
            std::lock_guard lk(mu_);
            pipes.swap(pipes_);
        }
        for (auto& t : pipes) t.join();
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    void cut(bool on) {
        if (!on && cut_) ++generation_;
        cut_ = on;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lk(mu_);
            pipes_.emplace_back([this, client] { pipe(client); });
        }
    }
    void pipe(int client) {
        while (cut_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int gen = generation_;
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(to_port_));
        if (stop_ || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(upstream);
            ::close(client);
            return;
        }
        char buf[65536];
        while (!stop_ && generation_ == gen) {
            if (cut_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool ended = false;
            for (int i = 0; i < 2 && !ended; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                const int to = i == 0 ? upstream : client;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) {
                        ended = true;
                        break;
                    }
                    off += w;
                }
            }
            if (ended) break;
        }
        ::close(upstream);
        ::close(client);
    }

    int to_port_, port_ = 0, listen_fd_ = -1;
    std::atomic<bool> cut_{false}, stop_{false};
    std::atomic<int> generation_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> pipes_;  // joined at the end: a test's relay carries few connections
};

}  // namespace mbtest
