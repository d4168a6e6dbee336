/*
 * Plays a network receipt printer on a loopback TCP port. One thread accepts connections and gives
 * each its own detached thread, which splits the incoming bytes into status questions, commands
 * about the job and the job itself. What the current state lets print goes to the callback when
 * the connection ends; the remainder is kept, and the accepting thread delivers it once the paper
 * is in and the cover closed. Printer state, counters and the one-time run-out and stop limits are
 * shared by all connections.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <stdexcept>

namespace vp {

// Names must match exactly; an unknown word gives nullopt, so the caller decides what to do with
// it.
std::optional<State> state_named(std::string_view name) {
    if (name == "ready") return State::ready;
    if (name == "paper-near-end") return State::paper_near_end;
    if (name == "paper-out") return State::paper_out;
    if (name == "cover-open") return State::cover_open;
    return std::nullopt;
}

// Bits are added to the fixed 0x12. Paper out gives 0x1A for n = 1, 0x32 for n = 2 and 0x7E for n
// = 4; another n gets the bare 0x12.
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

// Consumes complete questions (10 04 n, n from 1 to 4) from the front, one answer byte each, and
// sets rest_is_job at the first byte that cannot belong to one. An unfinished question stays in
// pending for the next read: 10 04 01 10 04 gives one answer and leaves 10 04.
std::string answer_leading_questions(std::string& pending, State s, bool& rest_is_job) {
    std::string answers;
    std::size_t at = 0;
    while (!rest_is_job && at < pending.size()) {
        const std::size_t left = pending.size() - at;
        if (pending[at] != 0x10 || (left >= 2 && pending[at + 1] != 0x04)) {
            rest_is_job = true;
            break;
        }
        if (left < 3) break;  // the rest of the question is still on its way
        const int n = static_cast<unsigned char>(pending[at + 2]);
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
        // The error text is taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the system picks a free port, so the real number is read back. The thread starts
    // last, when the socket and port are set.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The accepting thread is joined first so that no new connection can be counted while waiting for
// zero. The detached threads use this object, so it must outlive them. Jobs still held are
// dropped.
Server::~Server() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    {
        // Every connection notices the stop within a tenth of a second.
        std::unique_lock lk(clients_mu_);
        clients_cv_.wait(lk, [&] { return clients_ == 0; });
    }
    ::close(listen_fd_);
}

void Server::serve() {
    while (!stopping_) {
        if (state_ != State::paper_out && state_ != State::cover_open) {
            std::vector<std::string> ready;
            {
                std::lock_guard lk(held_mu_);
                // Swapped out under the lock and delivered without it, so a slow callback does not
                // block connections that are adding to held_.
                ready.swap(held_);
            }
            for (std::string& job : ready) deliver(std::move(job));
        }
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout brings the loop round ten times a second to look at the stop flag and the
        // state again.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) continue;
        {
            std::lock_guard lk(clients_mu_);
            // Counted before the thread starts, or a waiter could see zero while an accepted
            // connection has yet to run.
            ++clients_;
        }
        std::thread([this, c] {
            take(c);
            ::close(c);
            std::lock_guard lk(clients_mu_);
            --clients_;
            // Notified with the lock still held, so the destructor cannot wake and destroy the
            // condition variable during the call.
            clients_cv_.notify_all();
        }).detach();
    }
}

// False when the limit passes with a connection still open. The count drops only after take() has
// delivered, but held remainders do not count as busy.
bool Server::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(clients_mu_);
    return clients_cv_.wait_for(lk, limit, [&] { return clients_ == 0; });
}

std::size_t Server::held_bytes() const {
    std::lock_guard lk(held_mu_);
    std::size_t n = 0;
    for (const auto& h : held_) n += h.size();
    return n;
}

// Connection threads and the accepting thread both come here; the lock keeps callbacks one at a
// time. A connection that only asked questions has an empty job and prints nothing.
void Server::deliver(std::string job) {
    if (job.empty() || !on_job_) return;
    std::lock_guard lk(deliver_mu_);
    on_job_(std::move(job));
}

// Returns how many bytes of the job have printed by now. A run_out_after_ of 0 means no limit.
// With 100 left, a job of 60 bytes prints whole and leaves 40; grown to 130, it stops at 100 with
// the paper out.
std::size_t Server::printable(std::size_t printed, std::size_t size) {
    const State s = state_;
    if (s == State::paper_out || s == State::cover_open) return printed;
    const std::size_t limit = run_out_after_, fresh = size - printed;
    if (limit > 0 && fresh >= limit) {
        // The roll ends here: what came after waits for a new one.
        run_out_after_ = 0;
        state_ = State::paper_out;
        return printed + limit;
    }
    if (limit > 0) run_out_after_ = limit - fresh;
    return size;
}

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string CLEAR("\x10\x14\x08\x01\x03\x14\x01\x06\x02\x08", 10);
const std::string TRANSMIT("\x1d\x72\x01", 3);
// The length is given because the zero byte inside would end a plain C string. Four id bytes
// follow it in the job.
const std::string PROCESS_ID("\x1d\x28\x48\x06\x00\x30\x30", 7);

}  // namespace

// One connection: its status questions, then its job, with the commands that ask about it at its end.
void Server::take(int fd) {
    std::string pending, job;
    bool rest_is_job = false;
    std::size_t printed = 0;
    struct Held {
        std::size_t after;  // answered once this much of the job has printed
        std::string answer;
        bool transmit;      // the paper sensor's byte, read as it is answered
    };
    std::vector<Held> held;
    auto answer = [&](const std::string& bytes) {
        // MSG_NOSIGNAL keeps a client that has hung up from ending the process with SIGPIPE.
        if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
    auto print_what_it_can = [&] {
        // Only moves the count forward; drawing happens at the end of the connection. An answer
        // held at 500 bytes stays unsent while the paper ran out at 300.
        printed = printable(printed, job.size());
        for (auto it = held.begin(); it != held.end();) {
            if (it->after > printed) {
                ++it;
                continue;
            }
            answer(it->transmit ? std::string(1, state_ == State::paper_near_end ? '\x03' : '\x00') : it->answer);
            it = held.erase(it);
        }
    };
    // Real-time and asking commands at the end of what came: taken off the job, answered or held.
    auto take_commands = [&] {
        const Profile profile = profile_;
        // Peels commands off the end, last one first, until none is left there. One with job bytes
        // behind it in the same read stays in the job.
        for (bool again = true; again;) {
            again = false;
            if (ends_with(job, CLEAR)) {
                job.resize(job.size() - CLEAR.size());
                // Clearing drops the unprinted bytes and the confirmations waiting on them. Other
                // profiles lose only the command itself and send nothing.
                if (profile == Profile::answers_all) {
                    job.resize(std::min(printed, job.size()));
                    held.clear();
                    ++clears_;
                    answer(std::string("\x37\x25\x00", 3));
                }
                again = true;
            } else if (job.size() >= 3 && job[job.size() - 3] == 0x10 && job[job.size() - 2] == 0x04 &&
                       job.back() >= 1 && job.back() <= 4) {
                const int n = job.back();
                job.resize(job.size() - 3);
                if (profile != Profile::silent) {
                    ++questions_;
                    answer(std::string(1, static_cast<char>(status_answer(state_, n))));
                }
                again = true;
            } else if (ends_with(job, TRANSMIT)) {
                job.resize(job.size() - TRANSMIT.size());
                ++confirm_requests_;
                if (profile == Profile::answers_all) held.push_back({job.size(), "", true});
                again = true;
            } else if (job.size() >= PROCESS_ID.size() + 4 &&
                       job.compare(job.size() - PROCESS_ID.size() - 4, PROCESS_ID.size(), PROCESS_ID) == 0) {
                const std::string id = job.substr(job.size() - 4);
                job.resize(job.size() - PROCESS_ID.size() - 4);
                ++confirm_requests_;
                // The id comes back between 37 22 and a zero byte: "0001" is answered 37 22 30 30
                // 30 31 00.
                if (profile == Profile::answers_all) held.push_back({job.size(), std::string("\x37\x22", 2) + id + '\0', false});
                again = true;
            }
        }
    };
    char buf[65536];
    int idle_ms = 0;
    bool stopped = false;  // it restarted mid-job
    // Ten seconds without data end the connection as a close by the client would.
    while (!stopping_ && idle_ms < 10000) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) {
            idle_ms += 100;
            if (rest_is_job) print_what_it_can();  // the paper may be back
            continue;
        }
        idle_ms = 0;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (rest_is_job) {
            job.append(buf, static_cast<std::size_t>(n));
            if (const std::size_t stop = stop_after_; stop > 0 && job.size() >= stop) {
                // Zeroed so that only one job is cut. With a stop at 1000, a job grown from 900 to
                // 1200 bytes is cut to 1000.
                stop_after_ = 0;
                job.resize(stop);
                stopped = true;
                break;
            }
            if (job.size() > MAX_JOB_BYTES) {
                job.resize(MAX_JOB_BYTES);
                break;  // the rest is not read; the job as far as here is drawn, and cut where the paper ends
            }
            // Commands come off before printing, so their bytes are not counted as printed and
            // their answers can go out in this same pass.
            take_commands();
            print_what_it_can();
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::string answers = answer_leading_questions(pending, state_, rest_is_job);
        if (!answers.empty()) {
            // One answer byte per question, so the length is the count.
            questions_ += static_cast<int>(answers.size());
            if (profile_ != Profile::silent) answer(answers);
        }
        if (rest_is_job) {
            job += pending;
            pending.clear();
            take_commands();
            print_what_it_can();
        }
    }
    print_what_it_can();
    if (stopped) job.resize(printed);  // what it had not printed is gone with the restart
    if (reset_after_job_ || stopped) {
        // Closed with a reset instead of a goodbye.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    deliver(job.substr(0, printed));
    // What it could not print stays in it, and comes out when it can.
    if (printed < job.size()) {
        std::lock_guard lk(held_mu_);
        // Becomes a job of its own: with 800 of 1000 bytes printed, the callback gets 800 now and
        // 200 later.
        held_.push_back(job.substr(printed));
    }
}

}  // namespace vp
