#pragma once
// The listener's threads under a seeded scheduler: each lane and the keeper is a real thread running the
// program's own loop, but only one runs at a time, and at each point where the program could be
// overtaken (between two steps of a lane, as a printer takes bytes, at a wait) the next to run is picked
// by the seed. Waits end on the simulation's clock, not the machine's. One seed replays one interleaving.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "watcher/printout_owner.hpp"

namespace mbtest::sim {

// Thrown at the commit where the process dies.
struct Crash {};
// Thrown into a thread of a process that died: it ends there, doing nothing more.
struct Killed {};

class SeededLanes final : public mb::LaneRunner {
public:
    SeededLanes(const mb::OwnerClock& clock, std::uint64_t seed);
    ~SeededLanes() override;

    std::thread start(std::function<void()> body) override;
    void wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, mb::Steady until, mb::Steady now,
              const std::function<bool()>& ready) override;
    void between_steps() override { yield(); }
    void join(std::thread& t) override;

    // A scheduled thread gives way here; elsewhere (the caller, another process's thread) nothing happens.
    void yield();
    // Runs the threads, one at a time in the seed's order, until none can go on: each waits for a wake-up
    // or a later time. False when they never went quiet within `limit` turns (a lane that spins).
    // `died`: set when a thread's process died at a journal commit.
    bool run_until_quiet(bool& died, int limit = 20000);
    // The process dies: each thread ends at its next turn without doing anything more.
    void kill();
    long turns() const { return turns_; }
    // How often a thread that gave way was overtaken: another ran before its next turn.
    long overtaken() const { return overtaken_; }
    // A thread ended on an exception the program does not catch: in the program, the end of the process.
    bool strayed() const { return strayed_; }

    // Within it, the calling thread does not give way (another process's desk called from inside a journal
    // transaction of this one, which holds its connection).
    struct NoYield {
        NoYield();
        ~NoYield();
    };

private:
    enum class State { created, yielded, waiting, running, done };
    struct Worker {
        State state = State::created;
        bool go = false;
        mb::Steady until{};
        std::function<bool()> ready;
        std::condition_variable turn;  // its turn came
    };
    // With m_ held: on the calling worker's turn; throws Killed when the process died meanwhile.
    void park(std::unique_lock<std::mutex>& ul, int id);
    bool can_go(Worker& w) const;
    // Gives one turn to a worker that can go; false when none can.
    bool one_turn(std::unique_lock<std::mutex>& ul);

    const mb::OwnerClock& clock_;
    std::mt19937_64 rng_;
    std::mutex m_;
    std::condition_variable turn_over_;  // the running thread parked or ended
    std::map<int, Worker> workers_;
    std::map<std::thread::id, int> ids_;
    int next_ = 0;
    int running_ = -1;
    bool killed_ = false, died_ = false, strayed_ = false;
    long turns_ = 0, overtaken_ = 0;
};

}  // namespace mbtest::sim
