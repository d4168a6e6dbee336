#include "printers/job_follower.hpp"

#include <cctype>

#include <algorithm>
#include <cstdlib>

#include "printers/connection.hpp"
#include "printers/print_job.hpp"
#include "printers/printer_status.hpp"

namespace mb {

namespace {

std::string job_name(const std::string& queue, int job) { return queue + "#" + std::to_string(job); }

std::string seconds_text(std::chrono::milliseconds d) {
    const long long ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

std::string restart_hint(const std::string& queue) {
    return "; restart it with cupsenable " + queue + " once the printer is back";
}

// What the queue says of itself, for the line: stopped and why, or the printer's last message.
std::string queue_story(PrintQueue& pq, const std::string& queue) {
    const std::optional<QueueLook> q = pq.look(queue);
    if (!q) return {};
    if (q->stopped)
        return "the queue is stopped" + (q->message.empty() ? std::string() : " (" + q->message + ")") + restart_hint(queue);
    return q->message;
}

// A job done with its printer saying at its end that it needs someone: part of it may be missing.
std::optional<std::string> done_short(const JobLook& s) { return print_queue_problem(false, s.printer_reasons); }

using S = JobLook::State;

}  // namespace

bool printer_has_job(const QueueLook& q) {
    // The scheduler waits for the printer to finish it, or the backend is connected and sending. A cancel
    // cannot take back what the printer holds.
    if (std::find(q.reasons.begin(), q.reasons.end(), "cups-waiting-for-job-completed") != q.reasons.end()) return true;
    // The message of CUPS's own socket and IPP backends (and the project's) while they send.
    return q.message.rfind("Connected to printer", 0) == 0 || q.message.rfind("Sending data to printer", 0) == 0;
}

std::optional<std::string> queue_needs(const QueueLook& q, const std::string& queue) {
    // A backend says how its printer is only while it runs, and the scheduler keeps its last word after:
    // on an idle queue that word is old (the paper may be in since), and only a job asks the printer again.
    if (!q.stopped && !q.processing) return std::nullopt;
    auto needs = print_queue_problem(q.stopped, q.reasons, q.message);
    if (needs && q.stopped) *needs += restart_hint(queue);
    return needs;
}

void follow_print_job(PrintQueue& pq, const std::string& queue, std::string_view data, std::chrono::milliseconds limit) {
    // A queue that cannot print now is a printer that is down: no job is left in it to come out later.
    if (const auto q = pq.look(queue))
        if (auto needs = queue_needs(*q, queue)) throw PrinterNeedsCare("the print queue " + queue + ": " + *needs, *needs);
    const int job = pq.create(queue);
    tell_spool_observer(job_name(queue, job));
    pq.write(queue, job, data);

    const auto deadline = pq.now() + limit;
    std::string lost;          // why the queue could not be asked, while it cannot
    bool handed_over = false;  // its printer was seen taking it: a cancel may come too late
    for (;;) {
        std::optional<JobLook> s;
        try {
            // A scheduler that stalls holds each question at most until the job's time is up.
            pq.limit_question(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - pq.now()));
            s = pq.job(queue, job);
            lost.clear();
        } catch (const std::exception& e) {
            // A scheduler that stalled, restarted or went away: asked again afresh.
            lost = e.what();
            pq.lost();
        }
        if (s && s->state == S::completed) {
            if (auto needs = done_short(*s))
                throw PrintFailure("the print queue " + queue + " finished job " + std::to_string(job) +
                                       " with its printer reporting " + *needs + "; it may not have printed whole",
                                   true, job_name(queue, job), *needs);
            return;
        }
        if (s && !handed_over && (s->state == S::processing || s->state == S::pending)) {
            const std::optional<QueueLook> q = pq.look(queue);
            if (q && s->state == S::processing) handed_over = printer_has_job(*q);
            // The queue stopped before its printer took the job (a backend stops it when its printer cannot
            // print): the job goes, and the printer is down. A backend's word while it runs may still be the
            // last job's, so only the stop counts here.
            const std::optional<std::string> needs = q && q->stopped && !handed_over ? queue_needs(*q, queue) : std::nullopt;
            if (needs && pq.cancel(queue, job))
                throw PrinterNeedsCare("the print queue " + queue + ": " + *needs + "; its job " + std::to_string(job) +
                                           " was cancelled, so it cannot print later",
                                       *needs);
        }
        // An aborted or cancelled job is over: it will not print.
        if (s && (s->state == S::cancelled || s->state == S::aborted))
            throw PrintFailure("the print queue " + queue + (s->state == S::aborted ? " aborted" : " cancelled") +
                                   " job " + std::to_string(job) + (s->reasons.empty() ? "" : " (" + s->reasons + ")"),
                               false);
        const bool stopping = pq.stopping();
        if (stopping || pq.now() >= deadline) {
            std::string story = s ? queue_story(pq, queue) : std::string();
            // Cancelled before anything else happens to the printout, so it cannot come out later as well.
            const bool cancelled = pq.cancel(queue, job);
            if (!cancelled) {
                try {
                    // It may have completed just now, which is why it could not be cancelled.
                    if (pq.job(queue, job).state == S::completed) return;
                } catch (const std::exception&) {
                }
            }
            std::string what = stopping ? "the agent stopped before the print queue " + queue + " printed job " + std::to_string(job)
                               : !lost.empty() ? "the print queue " + queue + " could not be asked about job " +
                                                     std::to_string(job) + " (" + lost + ")"
                                               : "the print queue " + queue + " did not print job " + std::to_string(job) +
                                                     " within " + seconds_text(limit) + " s";
            // What the queue says, as a clause of this one sentence, not a sentence in brackets inside it.
            if (!story.empty()) {
                while (!story.empty() && (story.back() == '.' || story.back() == ' ')) story.pop_back();
                if (story.size() > 1 && std::isupper(static_cast<unsigned char>(story[0])) &&
                    std::islower(static_cast<unsigned char>(story[1])))
                    story[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(story[0])));
                what += ": " + story;
            }
            if (cancelled && handed_over)
                throw PrintFailure(what + "; the job was cancelled, but the printer had started on it, so it may have printed",
                                   true, job_name(queue, job));
            if (cancelled) throw PrintFailure(what + "; the job was cancelled, so it cannot print later", false);
            throw PrintFailure(what + "; the job could not be cancelled, so the print queue " + queue +
                                   " may still print job " + std::to_string(job),
                               true, job_name(queue, job));
        }
        pq.pause(std::chrono::milliseconds(200));
    }
}

std::optional<bool> settle_print_job(PrintQueue& pq, const std::string& job_ref) {
    const std::size_t hash = job_ref.rfind('#');
    if (hash == std::string::npos) return std::nullopt;
    const std::string queue = job_ref.substr(0, hash);
    const int job = std::atoi(job_ref.c_str() + hash + 1);
    if (job <= 0) return std::nullopt;
    try {
        const JobLook s = pq.job(queue, job);
        if (s.state == S::completed) return done_short(s) ? std::nullopt : std::optional(true);
        // Ended without printing, unless its printer had started on it: a cancel then says nothing of the
        // paper.
        if (s.state == S::cancelled || s.state == S::aborted) return s.started ? std::nullopt : std::optional<bool>(false);
        // A job its printer had started on may be on paper, cancelled or not.
        bool started = false;
        if (s.state == S::processing) {
            const std::optional<QueueLook> q = pq.look(queue);
            started = q ? printer_has_job(*q) : true;
        }
        if (pq.cancel(queue, job)) return started ? std::nullopt : std::optional<bool>(false);
        if (const JobLook again = pq.job(queue, job); again.state == S::completed)
            return done_short(again) ? std::nullopt : std::optional(true);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace mb
