/*
 * Runs real threads one at a time. Each parks on its own condition variable until the scheduling
 * side sets its go flag, and that side then sleeps until running_ is back at -1. The next thread
 * is drawn from a seeded generator among those able to go. m_ guards the worker table and the
 * flags, and is free while a body runs. Death is cooperative: a parked thread meets Killed when
 * its next turn comes.
 */
#include "seeded_lanes.hpp"

#include <vector>

namespace mbtest::sim {

namespace {
thread_local SeededLanes* tl_runner = nullptr;
thread_local int tl_id = -1;
thread_local int tl_no_yield = 0;
}  // namespace

SeededLanes::NoYield::NoYield() { ++tl_no_yield; }
SeededLanes::NoYield::~NoYield() { --tl_no_yield; }

SeededLanes::SeededLanes(const mb::OwnerClock& clock, std::uint64_t seed) : clock_(clock), rng_(seed) {}

SeededLanes::~SeededLanes() {
    // Every thread was joined by its owner; one that was not is let go to its end.
    kill();
    bool died = false;
    // With killed_ set, every parked worker can go, even one whose wait has not ended, so each
    // gets a turn and unwinds.
    run_until_quiet(died);
}

std::thread SeededLanes::start(std::function<void()> body) {
    std::unique_lock ul(m_);
    const int id = next_++;
    // Makes the entry before its thread exists. A std::map does not move its elements, so the
    // reference park holds stays good while later threads are added.
    workers_[id];
    std::thread t([this, id, body = std::move(body)] {
        tl_runner = this;
        tl_id = id;
        {
            std::unique_lock ul2(m_);
            try {
                park(ul2, id);
            } catch (const Killed&) {
                // Killed before its first turn: body never runs, but the turn must still be handed
                // back or the scheduler would wait on.
                workers_[id].state = State::done;
                running_ = -1;
                turn_over_.notify_one();
                return;
            }
        }
        try {
            body();
        } catch (const Killed&) {
        } catch (const Crash&) {
            std::lock_guard lk(m_);
            died_ = killed_ = true;
        } catch (...) {
            std::lock_guard lk(m_);
            strayed_ = died_ = killed_ = true;
        }
        std::lock_guard lk(m_);
        workers_[id].state = State::done;
        running_ = -1;
        turn_over_.notify_one();
    });
    ids_[t.get_id()] = id;
    return t;
}

void SeededLanes::park(std::unique_lock<std::mutex>& ul, int id) {
    Worker& w = workers_[id];
    w.turn.wait(ul, [&] { return w.go; });
    w.go = false;
    w.state = State::running;
    w.ready = nullptr;
    if (killed_) throw Killed{};
}

void SeededLanes::yield() {
    if (tl_runner != this || tl_no_yield > 0) return;
    std::unique_lock ul(m_);
    workers_[tl_id].state = State::yielded;
    running_ = -1;
    // Taken before giving way. With turns_ at 5, getting the next turn itself makes it 6; if
    // another thread runs first it is 7 or more, and that counts as overtaken.
    const long at = turns_;
    turn_over_.notify_one();
    park(ul, tl_id);
    if (turns_ > at + 1) ++overtaken_;
}

void SeededLanes::wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, mb::Steady until, mb::Steady now,
                       const std::function<bool()>& ready) {
    if (tl_runner != this) return LaneRunner::wait(lk, cv, until, now, ready);
    if (ready()) return;
    // Nothing else runs until this thread is parked: no wake-up can be missed in between.
    lk.unlock();
    bool killed = false;
    {
        std::unique_lock ul(m_);
        Worker& w = workers_[tl_id];
        w.state = State::waiting;
        w.until = until;
        w.ready = ready;
        running_ = -1;
        turn_over_.notify_one();
        try {
            park(ul, tl_id);
        } catch (const Killed&) {
            // Held back until lk is locked again, because the caller expects to own its lock when
            // wait ends, by exception too.
            killed = true;
        }
    }
    lk.lock();
    if (killed) throw Killed{};
}

bool SeededLanes::can_go(Worker& w) const {
    switch (w.state) {
    case State::created:
    case State::yielded: return true;
    // Every other thread is parked, and each handed over through m_: what `ready` reads is settled.
    case State::waiting: return killed_ || clock_.steady() >= w.until || w.ready();
    default: return false;
    }
}

bool SeededLanes::one_turn(std::unique_lock<std::mutex>& ul) {
    std::vector<int> can;
    for (auto& [id, w] : workers_)
        if (can_go(w)) can.push_back(id);
    if (can.empty()) return false;
    // The candidates stand in ascending id order, so one draw picks the same thread in every
    // replay.
    const int id = can[static_cast<std::size_t>(rng_() % can.size())];
    ++turns_;
    running_ = id;
    workers_[id].go = true;
    workers_[id].turn.notify_one();
    turn_over_.wait(ul, [&] { return running_ == -1; });
    return true;
}

bool SeededLanes::run_until_quiet(bool& died, int limit) {
    std::unique_lock ul(m_);
    for (int i = 0; i < limit; ++i) {
        if (!one_turn(ul)) {
            died = died_;
            return true;
        }
    }
    died = died_;
    return false;
}

void SeededLanes::join(std::thread& t) {
    const std::thread::id tid = t.get_id();
    {
        std::unique_lock ul(m_);
        const auto it = ids_.find(tid);
        // A thread not started here gets -1, skips the turns below and is simply joined.
        const int id = it == ids_.end() ? -1 : it->second;
        // Its owner stops it: the threads run (in the seed's order) until it has ended. One that will not
        // end, or waits for nothing that can come, is killed.
        for (int i = 0; id >= 0 && workers_[id].state != State::done && i < 40000; ++i)
            if (i == 20000 || !one_turn(ul)) killed_ = true;
    }
    t.join();
    std::lock_guard lk(m_);
    ids_.erase(tid);
}

void SeededLanes::kill() {
    std::lock_guard lk(m_);
    killed_ = true;
}

}  // namespace mbtest::sim
