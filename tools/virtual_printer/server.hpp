#pragma once
// The virtual printer on the network: a loopback port that takes jobs the way a receipt printer on
// port 9100 does. It answers the real-time status questions (DLE EOT) from a state a test can set,
// holds what it is sent while the paper is out or the cover open and prints it once it is ready again,
// answers a process-ID request (GS ( H) once everything before it has printed and the paper sensor
// request (GS r 1) once the data before it was processed, and clears what it holds at DLE DC4 8.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vp {

enum class State { ready, paper_near_end, paper_out, cover_open };

// "ready", "paper-near-end", "paper-out", "cover-open".
std::optional<State> state_named(std::string_view name);
// What a printer in state `s` answers to DLE EOT n (1, 2, 3 or 4).
std::uint8_t status_answer(State s, int n);
// Takes the DLE EOT questions at the front of `pending` off it and returns the answers. A question
// cut short stays in `pending`; `rest_is_job` turns true at the first byte that is not one.
std::string answer_leading_questions(std::string& pending, State s, bool& rest_is_job);

// What the printer answers: everything, the real-time status alone (it skips GS ( H, GS r and DLE DC4
// as commands it does not know), or nothing at all (a one-way line).
enum class Profile { answers_all, status_only, silent };

class Server {
public:
    using OnJob = std::function<void(std::string job)>;
    // Listens on 127.0.0.1:`port` (0: a free one); every connection's bytes other than the questions
    // it opens with make one job. Throws std::runtime_error when the port cannot be had.
    explicit Server(OnJob on_job, int port = 0);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    void set_state(State s) { state_ = s; }
    State state() const { return state_; }
    void set_profile(Profile p) { profile_ = p; }
    // Resets each connection once the job has come whole, as cheap network printers do as they close.
    void reset_after_job(bool on) { reset_after_job_ = on; }
    // The next job stops once this many of its bytes came (0: never): the printer restarts, as one does
    // after a fault, printing what it had and losing the rest, and the line is reset.
    void stop_after(std::size_t bytes) { stop_after_ = bytes; }
    // The paper runs out once this many bytes of the next jobs were printed (0: never).
    void run_out_after(std::size_t bytes) { run_out_after_ = bytes; }
    // What it holds, unprinted, from connections that ended while it could not print.
    std::size_t held_bytes() const;
    // How often it cleared what it held (DLE DC4 8), and how many printouts it was asked to confirm
    // (GS ( H or GS r 1, answered or not).
    int clears() const { return clears_; }
    int confirm_requests() const { return confirm_requests_; }
    // Waits until every connection it took has ended and what it printed was handed on; false on time-out.
    bool wait_idle(std::chrono::milliseconds limit);
    // How many status questions were answered so far.
    int questions() const { return questions_; }

private:
    void serve();
    void take(int fd);

    OnJob on_job_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<State> state_{State::ready};
    std::atomic<Profile> profile_{Profile::answers_all};
    std::atomic<std::size_t> run_out_after_{0};
    std::atomic<int> clears_{0};
    std::atomic<bool> reset_after_job_{false};
    std::atomic<std::size_t> stop_after_{0};
    std::atomic<int> confirm_requests_{0};
    mutable std::mutex held_mu_;
    std::vector<std::string> held_;  // printed, each as a job of its own, when the printer is ready again
    // How much of `job` it can print now (all, or up to where the paper runs out).
    std::size_t printable(std::size_t printed, std::size_t size);
    void deliver(std::string job);
    std::atomic<int> questions_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Each connection is read on a thread of its own, so an endless one holds up no other; jobs are
    // handed on one at a time.
    std::mutex clients_mu_;
    std::condition_variable clients_cv_;
    int clients_ = 0;
    std::mutex deliver_mu_;
};

// A job holding more than this is cut there (a real printer's roll would have run out long before).
inline constexpr std::size_t MAX_JOB_BYTES = std::size_t{16} << 20;

}  // namespace vp
