/*
 * Listens on a loopback port and turns each connection into at most one job for a callback. One
 * thread accepts, and a detached thread per connection answers the status questions at the front,
 * then collects the remaining bytes until the peer closes, falls idle, sends too much or the
 * server stops. Both kinds of thread wait in steps of 100 ms so that they see the stop flag.
 * Shutdown joins the accepting thread first and then waits for the count of connections to reach
 * zero.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vp {

std::optional<State> state_named(std::string_view name) {
    if (name == "ready") return State::ready;
    if (name == "paper-near-end") return State::paper_near_end;
    if (name == "paper-out") return State::paper_out;
    if (name == "cover-open") return State::cover_open;
    return std::nullopt;
}

// For example, an open cover answers 0x1A to n = 1 and 0x16 to n = 2, and paper out answers 0x7E
// to n = 4. n = 3 gets the bare 0x12 in any state.
std::uint8_t status_answer(State s, int n) {
    std::uint8_t b = 0x12;  // the bits every answer carries
    switch (n) {
        case 1:  // printer: offline while the paper is out or the cover is open
            if (s == State::paper_out || s == State::cover_open) b |= 0x08;
            break;
        case 2:  // offline cause
            if (s == State::cover_open) b |= 0x04;
            if (s == State::paper_out) b |= 0x20;
            break;
        case 4:  // paper roll sensor
            if (s == State::paper_near_end) b |= 0x0C;
            if (s == State::paper_out) b |= 0x0C | 0x60;
            break;
        default:
            break;
    }
    return b;
}

// Given 10 04 01 10 04, it answers the first question and leaves 10 04 waiting for its last byte.
// Call it again with more bytes appended.
std::string answer_leading_questions(std::string& pending, State s, bool& rest_is_job) {
    std::string answers;
    std::size_t at = 0;
    while (!rest_is_job && at < pending.size()) {
        const std::size_t left = pending.size() - at;
        // A lone 0x10 at the end is not judged yet, as its second byte may still make it a
        // question.
        if (pending[at] != 0x10 || (left >= 2 && pending[at + 1] != 0x04)) {
            rest_is_job = true;
            break;
        }
        if (left < 3) break;  // the rest of the question is still on its way
        const int n = static_cast<unsigned char>(pending[at + 2]);
        // Not a question known here: its three bytes stay in `pending` and open the job.
        if (n < 1 || n > 4) {
            rest_is_job = true;
            break;
        }
        answers += static_cast<char>(status_answer(s, n));
        at += 3;
    }
    pending.erase(0, at);
    return answers;
}

Server::Server(OnJob on_job, int port) : on_job_(std::move(on_job)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from the network
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        // Copied before close, which may change errno.
        const std::string why = std::strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // With port 0 the system picks one, so the number is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the thread finds the socket ready, and a constructor that throws leaves no
    // thread behind.
    thread_ = std::thread([this] { serve(); });
}

Server::~Server() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    {
        // Every connection notices the stop within a tenth of a second.
        std::unique_lock lk(clients_mu_);
        // The connection threads are detached and use this object, so it must not go away before
        // they finish. After the join above no new ones can be counted.
        clients_cv_.wait(lk, [&] { return clients_ == 0; });
    }
    ::close(listen_fd_);
}

void Server::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) continue;
        {
            // Counted before the thread starts, or the destructor could see zero with a connection
            // about to run.
            std::lock_guard lk(clients_mu_);
            ++clients_;
        }
        std::thread([this, c] {
            take(c);
            ::close(c);
            std::lock_guard lk(clients_mu_);
            --clients_;
            // Notified with the mutex still held, so the destructor can't wake and destroy the
            // condition variable during this call.
            clients_cv_.notify_all();
        }).detach();
    }
}

// One connection: its status questions, then its job.
void Server::take(int fd) {
    std::string pending, job;
    bool rest_is_job = false;
    char buf[65536];
    int idle_ms = 0;
    // Ends after 100 quiet polls in a row; any data starts the count again.
    while (!stopping_ && idle_ms < 10000) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) {
            idle_ms += 100;
            continue;
        }
        idle_ms = 0;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A closed connection and a read error end alike: what has arrived is still delivered.
        if (n <= 0) break;
        if (rest_is_job) {
            job.append(buf, static_cast<std::size_t>(n));
            if (job.size() > MAX_JOB_BYTES) {
                job.resize(MAX_JOB_BYTES);
                break;  // the rest is not read; the job as far as here is drawn, and cut where the paper ends
            }
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        // The state is read afresh here, so a change shows on connections already open.
        const std::string answers = answer_leading_questions(pending, state_, rest_is_job);
        if (!answers.empty()) {
            // Each answer is one byte, so the length is the number of questions. Counting before
            // sending means a client holding its answer finds it counted.
            questions_ += static_cast<int>(answers.size());
            (void)!::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL);
        }
        if (rest_is_job) {
            job += pending;
            pending.clear();
        }
    }
    // A connection that just asked for status makes no job. A stop still delivers what was
    // collected, so the callback must stay usable until the destructor returns.
    if (!job.empty() && on_job_) {
        std::lock_guard lk(deliver_mu_);
        on_job_(std::move(job));
    }
}

}  // namespace vp
