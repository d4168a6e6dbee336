// The Windows spooler: the job is followed by the id StartDocPrinter gave it.
#include "printers/print_job.hpp"

#include <windows.h>
#include <winspool.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "printers/connection.hpp"
#include "printers/spooler.hpp"

namespace mb {

namespace {

// Bits are tested in the order listed, so the words keep that order however the flags were set:
// offline with paper out gives "printer offline, paper out". Bits without an entry add nothing,
// and a status with none of these gives an empty string.
std::string status_text(std::uint32_t s) {
    std::string out;
    auto add = [&](std::uint32_t bit, const char* what) {
        if (s & bit) out += (out.empty() ? "" : ", ") + std::string(what);
    };
    add(JOB_STATUS_PAUSED, "paused");
    add(JOB_STATUS_ERROR, "error");
    add(JOB_STATUS_OFFLINE, "printer offline");
    add(JOB_STATUS_PAPEROUT, "paper out");
    add(JOB_STATUS_USER_INTERVENTION, "the printer needs attention");
    add(JOB_STATUS_BLOCKED_DEVQ, "blocked");
    add(JOB_STATUS_PRINTING, "printing");
    add(JOB_STATUS_SPOOLING, "spooling");
    return out;
}

}  // namespace

std::optional<std::string> os_queue_needs(const std::string& queue) {
    if (!spooler_available()) return std::nullopt;
    try {
        const SpoolerFlags flags = spooler_printer_flags(queue);
        return spooler_status_problem(flags.status, flags.attributes);
    } catch (const std::exception&) {
        return std::nullopt;  // not known: the job itself tells
    }
}

void print_os_job(const std::string& queue, std::string_view data, std::chrono::milliseconds limit) {
    if (!spooler_available()) throw PrintFailure("The Windows print spooler is not available", false);
    // A printer the spooler knows cannot print now (paused, offline, paper out…) is down: no job is left in
    // its queue to come out later as a second copy.
    if (auto problem = os_queue_needs(queue))
        throw PrinterNeedsCare("the Windows print queue " + queue + " reports " + *problem, *problem);
    const unsigned long job = spooler_send_raw(queue, data);
    const std::string name = queue + "#" + std::to_string(job);
    tell_spool_observer(name);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string lost;          // why the spooler could not be asked, while it cannot
    bool handed_over = false;  // the spooler was seen sending it to the printer: a cancel may come too late
    for (;;) {
        SpoolerJob s;
        bool known = false;
        try {
            s = spooler_job(queue, job);
            known = true;
            lost.clear();
        } catch (const std::exception& e) {
            lost = e.what();
        }
        // A job leaves the queue once printed (unless the queue keeps printed documents).
        if (known && (!s.found || (s.status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE)))) return;
        if (known && (s.status & JOB_STATUS_PRINTING)) handed_over = true;
        // Stuck in the queue before its printer took it (paper out, offline, paused): the job goes, and
        // the printer is down.
        if (known && !handed_over)
            if (const auto needs = spooler_job_problem(s.status))
                if (spooler_cancel_job(queue, job))
                    throw PrinterNeedsCare("the Windows print queue " + queue + " reports " + *needs + "; its job " +
                                               std::to_string(job) + " was cancelled, so it cannot print later",
                                           *needs);
        if (known && (s.status & (JOB_STATUS_DELETED | JOB_STATUS_DELETING)))
            throw PrintFailure("job " + std::to_string(job) + " was deleted from the Windows print queue " + queue, false);
        const bool stopping = stop_requested();
        if (stopping || std::chrono::steady_clock::now() >= deadline) {
            const std::string state = known ? status_text(s.status) : std::string();
            std::string what = stopping ? "the agent stopped before the Windows print queue " + queue + " printed job " +
                                              std::to_string(job)
                               : !lost.empty() ? "the Windows print queue " + queue + " could not be asked about job " +
                                                     std::to_string(job) + " (" + lost + ")"
                                               : "the Windows print queue " + queue + " did not print job " +
                                                     std::to_string(job) + " within " +
                                                     std::to_string(limit.count() / 1000) + " s";
            if (!state.empty()) what += " (" + state + ")";
            bool cancelled = false;
            try {
                cancelled = spooler_cancel_job(queue, job);
                if (!cancelled && !spooler_job(queue, job).found) return;
            } catch (const std::exception&) {
            }
            if (cancelled && handed_over)
                throw PrintFailure(what + "; the job was cancelled, but the printer had started on it, so it may have printed",
                                   true, name);
            if (cancelled) throw PrintFailure(what + "; the job was cancelled, so it cannot print later", false);
            throw PrintFailure(what + "; the job could not be cancelled, so the print queue " + queue +
                                   " may still print job " + std::to_string(job),
                               true, name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

std::optional<bool> settle_os_job(const std::string& job_ref) {
    const std::size_t hash = job_ref.rfind('#');
    if (hash == std::string::npos || !spooler_available()) return std::nullopt;
    const std::string queue = job_ref.substr(0, hash);
    const unsigned long job = std::strtoul(job_ref.c_str() + hash + 1, nullptr, 10);
    try {
        SpoolerJob s = spooler_job(queue, job);
        // Gone from the queue: it printed (a deleted job would have said so while it left).
        if (!s.found || (s.status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE))) return true;
        if (s.status & (JOB_STATUS_DELETED | JOB_STATUS_DELETING)) return false;
        // A job the spooler was sending to its printer may be on paper, cancelled or not.
        const bool started = (s.status & JOB_STATUS_PRINTING) != 0;
        if (spooler_cancel_job(queue, job)) return started ? std::nullopt : std::optional<bool>(false);
        if (!spooler_job(queue, job).found) return true;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace mb
