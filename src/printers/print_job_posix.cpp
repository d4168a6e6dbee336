// CUPS through libcups: the job is submitted over IPP and followed by its id, so nothing depends on the
// text (or the language) of lp and lpstat.
#include "printers/print_job.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "printers/connection.hpp"
#include "printers/printer_status.hpp"

namespace mb {

namespace {

std::string last_error() {
    const char* m = cupsLastErrorString();
    return m && *m ? m : "unknown error";
}

std::string seconds_text(std::chrono::milliseconds d) {
    const long long ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

class Connection {
public:
    Connection() {
        // libcups keeps the scheduler's address once read; read it afresh (CUPS_SERVER, client.conf) so a
        // scheduler that moved is found.
        cupsSetServer(nullptr);
        http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
        if (!http_) throw std::runtime_error(std::string("cannot reach the print system (CUPS at ") + cupsServer() + ")");
        // A scheduler that stops answering must not hold the agent.
        httpSetTimeout(http_, 10.0, nullptr, nullptr);
    }
    ~Connection() { httpClose(http_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    http_t* get() const { return http_; }

private:
    http_t* http_ = nullptr;
};

std::string printer_uri(const std::string& queue) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", queue.c_str());
    return uri;
}

struct Ipp {
    ipp_t* p;
    ~Ipp() { ippDelete(p); }
};

std::string text_of(ipp_t* resp, const char* name) {
    ipp_attribute_t* a = ippFindAttribute(resp, name, IPP_TAG_ZERO);
    std::string out;
    for (int i = 0; a && i < ippGetCount(a); ++i) {
        const char* v = ippGetString(a, i, nullptr);
        if (v && *v) out += (out.empty() ? "" : ", ") + std::string(v);
    }
    return out;
}

struct JobState {
    ipp_jstate_t state = IPP_JSTATE_PENDING;
    std::string reasons;
    std::vector<std::string> printer_reasons;  // the printer's state reasons when the job ended
};

JobState job_state(http_t* http, const std::string& queue, int job) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const wanted[] = {"job-state", "job-state-reasons", "job-printer-state-reasons"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    Ipp resp{cupsDoRequest(http, req, "/")};
    if (!resp.p || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        throw std::runtime_error("cannot follow job " + std::to_string(job) + " on " + queue + ": " + last_error());
    JobState s;
    if (ipp_attribute_t* a = ippFindAttribute(resp.p, "job-state", IPP_TAG_ENUM))
        s.state = static_cast<ipp_jstate_t>(ippGetInteger(a, 0));
    s.reasons = text_of(resp.p, "job-state-reasons");
    if (ipp_attribute_t* a = ippFindAttribute(resp.p, "job-printer-state-reasons", IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(a); ++i)
            if (const char* v = ippGetString(a, i, nullptr)) s.printer_reasons.emplace_back(v);
    return s;
}

// What the queue says of itself: stopped or not, its state reasons and its printer's last message.
// Nothing when it cannot be asked.
struct QueueState {
    bool stopped = false;
    bool processing = false;
    std::vector<std::string> reasons;
    std::string message;
};

std::optional<QueueState> queue_state(http_t* http, const std::string& queue) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
    static const char* const wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    Ipp resp{cupsDoRequest(http, req, "/")};
    if (!resp.p || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return std::nullopt;
    QueueState q;
    if (ipp_attribute_t* state = ippFindAttribute(resp.p, "printer-state", IPP_TAG_ENUM)) {
        q.stopped = ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
        q.processing = ippGetInteger(state, 0) == IPP_PSTATE_PROCESSING;
    }
    if (ipp_attribute_t* a = ippFindAttribute(resp.p, "printer-state-reasons", IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(a); ++i)
            if (const char* v = ippGetString(a, i, nullptr)) q.reasons.emplace_back(v);
    q.message = text_of(resp.p, "printer-state-message");
    return q;
}

// What the queue needs someone for now, in the operator's words: stopped, or its printer reports paper
// out, an open cover, offline. Nothing when it can print (or cannot say).
std::optional<std::string> needs_of(const QueueState& q, const std::string& queue) {
    // A backend says how its printer is only while it runs, and the scheduler keeps its last word after:
    // on an idle queue that word is old (the paper may be in since), and only a job asks the printer again.
    if (!q.stopped && !q.processing) return std::nullopt;
    auto needs = print_queue_problem(q.stopped, q.reasons, q.message);
    if (needs && q.stopped) *needs += "; restart it with cupsenable " + queue + " once the printer is back";
    return needs;
}

std::optional<std::string> queue_needs(http_t* http, const std::string& queue) {
    const std::optional<QueueState> q = queue_state(http, queue);
    if (!q) return std::nullopt;
    return needs_of(*q, queue);
}

// What the queue says of itself, for the line: stopped and why, or the printer's last message.
std::string queue_story(http_t* http, const std::string& queue) {
    const std::optional<QueueState> q = queue_state(http, queue);
    if (!q) return {};
    if (q->stopped)
        return "the queue is stopped" + (q->message.empty() ? std::string() : " (" + q->message + ")") +
               "; restart it with cupsenable " + queue + " once the printer is back";
    return q->message;
}

// Whether a processing job's bytes have reached its printer: the scheduler waits for the printer to
// finish it, or the backend is connected and sending. A cancel cannot take back what the printer holds.
// Nothing when the queue cannot say.
bool printer_has_job(const QueueState& q) {
    if (std::find(q.reasons.begin(), q.reasons.end(), "cups-waiting-for-job-completed") != q.reasons.end()) return true;
    // The message of CUPS's own socket and IPP backends while they send.
    return q.message.rfind("Connected to printer", 0) == 0 || q.message.rfind("Sending data to printer", 0) == 0;
}

std::optional<bool> printer_has_job(http_t* http, const std::string& queue) {
    const std::optional<QueueState> q = queue_state(http, queue);
    if (!q) return std::nullopt;
    return printer_has_job(*q);
}

}  // namespace

namespace {

std::string job_name(const std::string& queue, int job) { return queue + "#" + std::to_string(job); }

// Cancels the job on a fresh connection when the one in hand broke; true when the queue took the cancel.
bool cancel_job(std::unique_ptr<Connection>& http, const std::string& queue, int job) {
    try {
        if (!http) http = std::make_unique<Connection>();
        return cupsCancelJob2(http->get(), queue.c_str(), job, 0) <= IPP_STATUS_OK_CONFLICTING;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void print_os_job(const std::string& queue, std::string_view data, std::chrono::milliseconds limit) {
    auto http = std::make_unique<Connection>();
    // A queue that cannot print now is a printer that is down: no job is left in it to come out later.
    if (auto needs = queue_needs(http->get(), queue)) throw PrinterNeedsCare("the print queue " + queue + ": " + *needs, *needs);
    const int job = cupsCreateJob(http->get(), queue.c_str(), "Mealbrook Receipt", 0, nullptr);
    if (job <= 0) throw PrintFailure("CUPS did not take the job for " + queue + ": " + last_error(), false);
    tell_spool_observer(job_name(queue, job));
    auto cancel = [&] { cupsCancelJob2(http->get(), queue.c_str(), job, 0); };
    if (cupsStartDocument(http->get(), queue.c_str(), job, "Mealbrook Receipt", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http->get(), data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
        const std::string why = last_error();
        cupsFinishDocument(http->get(), queue.c_str());
        cancel();
        throw PrintFailure("CUPS did not take the job for " + queue + ": " + why, false);
    }
    if (cupsFinishDocument(http->get(), queue.c_str()) > IPP_STATUS_OK_CONFLICTING) {
        const std::string why = last_error();
        cancel();
        throw PrintFailure("CUPS did not take the job for " + queue + ": " + why, false);
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string lost;  // why the queue could not be asked, while it cannot
    bool handed_over = false;  // its printer was seen taking it: a cancel may come too late
    for (;;) {
        std::optional<JobState> s;
        try {
            if (!http) http = std::make_unique<Connection>();
            // A scheduler that stalls holds each question at most until the job's time is up.
            const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            httpSetTimeout(http->get(), std::clamp(left, 1.0, 10.0), nullptr, nullptr);
            s = job_state(http->get(), queue, job);
            lost.clear();
        } catch (const std::exception& e) {
            // A scheduler that stalled, restarted or went away: asked again on a new connection.
            lost = e.what();
            http.reset();
        }
        if (s && s->state == IPP_JSTATE_COMPLETED) {
            // Done, with the printer saying at its end that it needs someone: the job may not be on paper.
            if (auto needs = print_queue_problem(false, s->printer_reasons))
                throw PrintFailure("the print queue " + queue + " finished job " + std::to_string(job) +
                                       " with its printer reporting " + *needs + "; it may not have printed whole",
                                   true, job_name(queue, job), *needs);
            return;
        }
        if (s && !handed_over && (s->state == IPP_JSTATE_PROCESSING || s->state == IPP_JSTATE_PENDING)) {
            std::optional<QueueState> q;
            try {
                q = queue_state(http->get(), queue);
            } catch (const std::exception&) {
            }
            if (q && s->state == IPP_JSTATE_PROCESSING) handed_over = printer_has_job(*q);
            // The queue stopped before its printer took the job (a backend stops it when its printer cannot
            // print): the job goes, and the printer is down. A backend's word while it runs may still be the
            // last job's, so only the stop counts here.
            const std::optional<std::string> needs = q && q->stopped && !handed_over ? needs_of(*q, queue) : std::nullopt;
            if (needs) {
                if (cancel_job(http, queue, job))
                    throw PrinterNeedsCare("the print queue " + queue + ": " + *needs + "; its job " +
                                               std::to_string(job) + " was cancelled, so it cannot print later",
                                           *needs);
            }
        }
        // An aborted or cancelled job is over: it will not print.
        if (s && (s->state == IPP_JSTATE_CANCELED || s->state == IPP_JSTATE_ABORTED))
            throw PrintFailure("the print queue " + queue + (s->state == IPP_JSTATE_ABORTED ? " aborted" : " cancelled") +
                                   " job " + std::to_string(job) + (s->reasons.empty() ? "" : " (" + s->reasons + ")"),
                               false);
        const bool stopping = stop_requested();
        if (stopping || std::chrono::steady_clock::now() >= deadline) {
            std::string story = s && http ? queue_story(http->get(), queue) : std::string();
            // Cancelled before anything else happens to the printout, so it cannot come out later as well.
            const bool cancelled = cancel_job(http, queue, job);
            if (!cancelled && http) {
                try {
                    // It may have completed just now, which is why it could not be cancelled.
                    if (job_state(http->get(), queue, job).state == IPP_JSTATE_COMPLETED) return;
                } catch (const std::exception&) {
                }
            }
            std::string what = stopping ? "the agent stopped before the print queue " + queue + " printed job " + std::to_string(job)
                               : !lost.empty() ? "the print queue " + queue + " could not be asked about job " +
                                                     std::to_string(job) + " (" + lost + ")"
                                               : "the print queue " + queue + " did not print job " + std::to_string(job) +
                                                     " within " + seconds_text(limit) + " s";
            if (!story.empty()) what += " (" + story + ")";
            if (cancelled && handed_over)
                throw PrintFailure(what + "; the job was cancelled, but the printer had started on it, so it may have printed",
                                   true, job_name(queue, job));
            if (cancelled) throw PrintFailure(what + "; the job was cancelled, so it cannot print later", false);
            throw PrintFailure(what + "; the job could not be cancelled, so the print queue " + queue +
                                   " may still print job " + std::to_string(job),
                               true, job_name(queue, job));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::optional<std::string> os_queue_needs(const std::string& queue) {
    try {
        Connection http;
        return queue_needs(http.get(), queue);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> settle_os_job(const std::string& job_ref) {
    const std::size_t hash = job_ref.rfind('#');
    if (hash == std::string::npos) return std::nullopt;
    const std::string queue = job_ref.substr(0, hash);
    const int job = std::atoi(job_ref.c_str() + hash + 1);
    if (job <= 0) return std::nullopt;
    try {
        auto http = std::make_unique<Connection>();
        const JobState s = job_state(http->get(), queue, job);
        if (s.state == IPP_JSTATE_COMPLETED) return true;
        if (s.state == IPP_JSTATE_CANCELED || s.state == IPP_JSTATE_ABORTED) return false;
        // A job its printer had started on may be on paper, cancelled or not.
        const bool started = s.state == IPP_JSTATE_PROCESSING && printer_has_job(http->get(), queue).value_or(true);
        if (cancel_job(http, queue, job)) return started ? std::nullopt : std::optional<bool>(false);
        if (job_state(http->get(), queue, job).state == IPP_JSTATE_COMPLETED) return true;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace mb
