// The Windows spooler: the job is followed by the id StartDocPrinter gave it.
#include "printers/print_job.hpp"

#include <windows.h>
#include <winspool.h>

#include <stdexcept>
#include <thread>

#include "printers/connection.hpp"
#include "printers/spooler.hpp"

namespace mb {

namespace {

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

void print_os_job(const std::string& queue, std::string_view data, std::chrono::milliseconds limit) {
    if (!spooler_available()) throw std::runtime_error("The Windows print spooler is not available");
    const unsigned long job = spooler_send_raw(queue, data);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const SpoolerJob s = spooler_job(queue, job);
        // A job leaves the queue once printed (unless the queue keeps printed documents).
        if (!s.found || (s.status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE))) return;
        if (s.status & (JOB_STATUS_DELETED | JOB_STATUS_DELETING))
            throw std::runtime_error("job " + std::to_string(job) + " was deleted from the Windows print queue " + queue);
        const bool stopping = stop_requested();
        if (stopping || std::chrono::steady_clock::now() >= deadline) {
            const std::string state = status_text(s.status);
            std::string what = stopping ? "the agent stopped before the Windows print queue " + queue + " printed job " +
                                              std::to_string(job)
                                        : "the Windows print queue " + queue + " did not print job " + std::to_string(job) +
                                              " within " + std::to_string(limit.count() / 1000) + " s";
            if (!state.empty()) what += " (" + state + ")";
            const bool cancelled = spooler_cancel_job(queue, job);
            if (!cancelled && !spooler_job(queue, job).found) return;
            what += cancelled ? "; the job was cancelled, so it cannot print later" : "; the job could not be cancelled and may still print";
            throw std::runtime_error(what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace mb
