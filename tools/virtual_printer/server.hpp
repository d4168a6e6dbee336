#pragma once
// The virtual printer on the network: a loopback port that takes jobs the way a receipt printer on
// port 9100 does, and answers the real-time status questions (DLE EOT) from a state a test can set.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vp {

enum class State { ready, paper_near_end, paper_out, cover_open };

// "ready", "paper-near-end", "paper-out", "cover-open".
std::optional<State> state_named(std::string_view name);
// What a printer in state `s` answers to DLE EOT n (1, 2, 3 or 4).
std::uint8_t status_answer(State s, int n);
// Takes the DLE EOT questions at the front of `pending` off it and returns the answers. A question
// cut short stays in `pending`; `rest_is_job` turns true at the first byte that is not one.
std::string answer_leading_questions(std::string& pending, State s, bool& rest_is_job);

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
    // How many status questions were answered so far.
    int questions() const { return questions_; }

private:
    void serve();
    void take(int fd);

    OnJob on_job_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<State> state_{State::ready};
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
