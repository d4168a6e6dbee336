#pragma once
// A print job handed to the operating system's print system (CUPS, or the Windows spooler) and followed
// until that system says it printed. A spooler takes a job even when the printer behind the queue is off,
// unplugged or out of paper, so taking it proves nothing.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mb {

// A printout the printer did not take. `may_print`: what became of it cannot be known (a queue that lost
// track of its job and could not be reached to cancel it), so it may still come out; `job` names it.
struct PrintFailure : std::runtime_error {
    PrintFailure(const std::string& what, bool uncertain, std::string job_name = {}, std::string needed = {})
        : std::runtime_error(what), may_print(uncertain), job(std::move(job_name)), needs(std::move(needed)) {}
    bool may_print;
    std::string job;
    std::string needs;  // what the printer said it needs someone for, when it said so
};

// What became of a printout a printer was sent: the one answer of a printer port.
struct SendResult {
    enum Outcome {
        printed,           // the printer (or its queue) took it whole
        not_sent,          // nothing reached the printer: trying again cannot print it twice
        may_have_printed,  // bytes went before it failed, or a queue may still print it
        held,              // nothing went, and the printer is not at fault: this agent may not print just now
    } outcome = printed;
    std::string why;  // what went wrong, for the line
    // What the printer needs someone for, when it said so ("paper out — load a new paper roll"); empty when
    // it simply did not take the printout.
    std::string needs;
    // Runs a send that throws on failure and gives its answer: a PrintFailure that may still print, or any
    // failure once bytes went (the transports say so), is one that may have printed.
    static SendResult of(const std::function<void()>& send);
};

// Hands `data` to the named queue as one raw job and waits until it is completed. Throws when the job is
// refused, aborted or cancelled, or is not completed within `limit`: the job is then cancelled first, so
// it cannot come out later as a second copy, and the message says so. A queue that cannot be asked about
// its job is asked again until `limit`; when it still cannot be, the job is cancelled if the queue can be
// reached, and otherwise the failure says it may still print (PrintFailure::may_print). A stop of the
// calling thread's work (set_stop_check) ends the wait the same way.
void print_os_job(const std::string& queue, std::string_view data, std::chrono::milliseconds limit);

// The calling thread's listener for jobs a queue took ("Kitchen#31"), told before the job is followed, so
// what became of it can be asked after a crash.
void set_spool_observer(std::function<void(const std::string& job)> observer);
void tell_spool_observer(const std::string& job);

// What keeps the named print queue from printing now, in the operator's words ("paper out — load a new
// paper roll", "stopped (…)"); nothing when it can print, or when the print system cannot say.
std::optional<std::string> os_queue_needs(const std::string& queue);

// What became of a job an earlier run left: true when it printed, false when it did not (one still waiting
// is cancelled now, so it cannot come out later), nothing when the queue cannot say (nor for a job its
// printer had started on before it was cancelled or aborted).
std::optional<bool> settle_os_job(const std::string& job);

}  // namespace mb
