#pragma once
// A print queue's job followed until its print system says it printed, whatever that system is: the
// follower asks, waits and cancels through a small port, which libcups answers in the program and a
// model answers in a simulation.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/stop_check.hpp"

namespace mb {

// What a queue says of itself.
struct QueueLook {
    bool stopped = false;
    bool processing = false;
    std::vector<std::string> reasons;  // its printer's state reasons
    std::string message;               // its printer's last message
};

// What a queue says of one of its jobs.
struct JobLook {
    enum class State { pending, held, processing, stopped, cancelled, aborted, completed } state = State::pending;
    bool started = false;                      // its processing began: its printer may have had it
    std::string reasons;                       // the job's state reasons, for the line
    std::vector<std::string> printer_reasons;  // its printer's state reasons when it ended
};

class PrintQueue {
public:
    virtual ~PrintQueue() = default;
    // Nothing when the queue cannot be asked now.
    virtual std::optional<QueueLook> look(const std::string& queue) = 0;
    // A new job, not yet with its data; throws PrintFailure (nothing went) when the queue did not make one.
    virtual int create(const std::string& queue) = 0;
    // The job's data; throws PrintFailure (nothing went) when the queue did not take it, the job cancelled.
    virtual void write(const std::string& queue, int job, std::string_view data) = 0;
    // Throws when the queue cannot be asked about the job now.
    virtual JobLook job(const std::string& queue, int job) = 0;
    // True when the queue took the cancel; never throws.
    virtual bool cancel(const std::string& queue, int job) = 0;
    // Before a question: the time the job has left; after one that failed: asked afresh next time.
    virtual void limit_question(std::chrono::milliseconds /*left*/) {}
    virtual void lost() {}
    // The follower's clock, its wait between questions and whether its caller is stopping.
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    virtual void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
    virtual bool stopping() { return stop_requested(); }
};

// Whether a processing job's bytes have reached its printer, from what the queue says.
bool printer_has_job(const QueueLook& q);
// What the queue needs someone for now, in the operator's words; nothing when it can print or cannot say.
std::optional<std::string> queue_needs(const QueueLook& q, const std::string& queue);

// print_os_job (print_job.hpp) over any print system.
void follow_print_job(PrintQueue& pq, const std::string& queue, std::string_view data, std::chrono::milliseconds limit);
// settle_os_job over any print system.
std::optional<bool> settle_print_job(PrintQueue& pq, const std::string& job_ref);

}  // namespace mb
