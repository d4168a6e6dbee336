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
#include "printers/job_follower.hpp"
#include "printers/printer_status.hpp"

namespace mb {

namespace {

// libcups keeps one last error per thread and replaces it with the next request, so the text has
// to be read before another call is made.
std::string last_error() {
    const char* m = cupsLastErrorString();
    return m && *m ? m : "unknown error";
}

// Owns one connection to the scheduler from construction to destruction. A constructor that throws
// leaves nothing to close, as the handle is still null then.
class Connection {
public:
    Connection() {
        // libcups keeps the scheduler's address once read; read it afresh (CUPS_SERVER, client.conf) so a
        // scheduler that moved is found.
        cupsSetServer(nullptr);
        // The connect is blocking and gives up after 5000 ms, so an unreachable scheduler costs
        // about five seconds and not the system's own, longer, connect timeout.
        http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
        if (!http_) throw std::runtime_error(std::string("cannot reach the print system (CUPS at ") + cupsServer() + ")");
        // A scheduler that stops answering must not hold the agent.
        httpSetTimeout(http_, 10.0, nullptr, nullptr);
    }
    ~Connection() { httpClose(http_); }
    // A copy would close the same handle twice.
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

// Frees a response on every way out, a throw included; ippDelete takes a null pointer. Requests
// need no such owner, because cupsDoRequest frees the one it is given.
struct Ipp {
    ipp_t* p;
    ~Ipp() { ippDelete(p); }
};

// Joins all values of an attribute, so media-empty and cover-open come out as "media-empty,
// cover-open". IPP_TAG_ZERO matches a value of whatever type; a missing attribute gives an empty
// string.
std::string text_of(ipp_t* resp, const char* name) {
    ipp_attribute_t* a = ippFindAttribute(resp, name, IPP_TAG_ZERO);
    std::string out;
    for (int i = 0; a && i < ippGetCount(a); ++i) {
        const char* v = ippGetString(a, i, nullptr);
        if (v && *v) out += (out.empty() ? "" : ", ") + std::string(v);
    }
    return out;
}

// Throws when the question fails, unlike queue_state, so a failed question is never mistaken for a
// state of the job.
JobLook job_state(http_t* http, const std::string& queue, int job) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const wanted[] = {"job-state", "job-state-reasons", "job-printer-state-reasons",
                                         "time-at-processing"};
    // The 4 is the length of `wanted`: an attribute added there is not asked for until this count
    // grows too.
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, wanted);
    Ipp resp{cupsDoRequest(http, req, "/")};
    // IPP success codes run up to OK_CONFLICTING and errors lie above it. An answer with ignored
    // or conflicting attributes therefore still counts.
    if (!resp.p || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        throw std::runtime_error("cannot follow job " + std::to_string(job) + " on " + queue + ": " + last_error());
    JobLook s;
    if (ipp_attribute_t* a = ippFindAttribute(resp.p, "job-state", IPP_TAG_ENUM)) {
        switch (ippGetInteger(a, 0)) {
            case IPP_JSTATE_HELD: s.state = JobLook::State::held; break;
            case IPP_JSTATE_PROCESSING: s.state = JobLook::State::processing; break;
            case IPP_JSTATE_STOPPED: s.state = JobLook::State::stopped; break;
            case IPP_JSTATE_CANCELED: s.state = JobLook::State::cancelled; break;
            case IPP_JSTATE_ABORTED: s.state = JobLook::State::aborted; break;
            case IPP_JSTATE_COMPLETED: s.state = JobLook::State::completed; break;
            // Takes in the real pending state and any value not listed above, so an unfamiliar
            // state is not read as the end of the job.
            default: s.state = JobLook::State::pending; break;
        }
    }
    s.reasons = text_of(resp.p, "job-state-reasons");
    // Not processed yet: the scheduler sends no value.
    if (ipp_attribute_t* a = ippFindAttribute(resp.p, "time-at-processing", IPP_TAG_INTEGER))
        s.started = ippGetInteger(a, 0) > 0;
    // Kept as separate keywords, not joined like the job's own reasons, so each one can be matched
    // by itself.
    if (ipp_attribute_t* a = ippFindAttribute(resp.p, "job-printer-state-reasons", IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(a); ++i)
            if (const char* v = ippGetString(a, i, nullptr)) s.printer_reasons.emplace_back(v);
    return s;
}

// Nothing when the queue cannot be asked.
std::optional<QueueLook> queue_state(http_t* http, const std::string& queue) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
    static const char* const wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    Ipp resp{cupsDoRequest(http, req, "/")};
    if (!resp.p || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return std::nullopt;
    QueueLook q;
    // Both flags come from the one state value; an idle printer, or an answer without the state,
    // leaves both as QueueLook sets them.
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

// The scheduler, asked over one connection that is made again after a question failed.
class CupsQueue final : public PrintQueue {
public:
    // Connects at once, so an unreachable scheduler throws here, before a job exists.
    CupsQueue() : http_(std::make_unique<Connection>()) {}
    std::optional<QueueLook> look(const std::string& queue) override {
        try {
            return queue_state(connection(), queue);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Makes an empty job; write() gives it its document. libcups reports failure as id 0, and as
    // no data has gone by then, the failure says it cannot print.
    int create(const std::string& queue) override {
        const int job = cupsCreateJob(connection(), queue.c_str(), "Mealbrook Receipt", 0, nullptr);
        if (job <= 0) throw PrintFailure("CUPS did not take the job for " + queue + ": " + last_error(), false);
        return job;
    }
    // Start, data and finish are one streamed request, so all three must use the same connection.
    // The raw format keeps filters from changing the printer's bytes, and the closing 1 marks this
    // as the job's last document.
    void write(const std::string& queue, int job, std::string_view data) override {
        http_t* http = connection();
        // Takes the reason first, because finishing and cancelling each replace libcups' last
        // error. `finish` is true while the document request is still open: it has to be ended
        // before the connection can carry the cancel.
        auto refused = [&](bool finish) {
            const std::string why = last_error();
            if (finish) cupsFinishDocument(http, queue.c_str());
            cupsCancelJob2(http, queue.c_str(), job, 0);
            throw PrintFailure("CUPS did not take the job for " + queue + ": " + why, false);
        };
        // libcups answers CONTINUE while it wants more data. When the start fails, the || skips
        // the write.
        if (cupsStartDocument(http, queue.c_str(), job, "Mealbrook Receipt", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE ||
            cupsWriteRequestData(http, data.data(), data.size()) != HTTP_STATUS_CONTINUE)
            refused(true);
        // The request is already ended here, so refused() must not finish it again.
        if (cupsFinishDocument(http, queue.c_str()) > IPP_STATUS_OK_CONFLICTING) refused(false);
    }
    JobLook job(const std::string& queue, int job) override { return job_state(connection(), queue, job); }
    // False means the cancel is not confirmed, whether the scheduler refused it or could not be
    // reached.
    bool cancel(const std::string& queue, int job) override {
        try {
            return cupsCancelJob2(connection(), queue.c_str(), job, 0) <= IPP_STATUS_OK_CONFLICTING;
        } catch (const std::exception&) {
            return false;
        }
    }
    // Fits the network timeout to the time left, within 1 to 10 seconds: 300 ms left gives 1 s, 4
    // s gives 4 s and a minute gives 10 s. A connection made later starts at 10 s again.
    void limit_question(std::chrono::milliseconds left) override {
        const double s = std::chrono::duration<double>(left).count();
        httpSetTimeout(connection(), std::clamp(s, 1.0, 10.0), nullptr, nullptr);
    }
    // Only drops the connection; the next question makes a new one. Handles taken from
    // connection() earlier are dead after this.
    void lost() override { http_.reset(); }

private:
    // Throws when the scheduler cannot be reached, and http_ then stays empty, so the next call
    // tries again.
    http_t* connection() {
        if (!http_) http_ = std::make_unique<Connection>();
        return http_->get();
    }
    std::unique_ptr<Connection> http_;
};

}  // namespace

// A failure to connect leaves here as a plain runtime_error, before anything was submitted.
void print_os_job(const std::string& queue, std::string_view data, std::chrono::milliseconds limit) {
    CupsQueue q;
    follow_print_job(q, queue, data, limit);
}

// An unreachable scheduler and a queue that gives no answer both end as nothing, so a caller
// cannot tell them from a queue that can print.
std::optional<std::string> os_queue_needs(const std::string& queue) {
    try {
        CupsQueue q;
        const std::optional<QueueLook> look = q.look(queue);
        return look ? queue_needs(*look, queue) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A scheduler that cannot be reached gives nothing rather than false, since the job may well have
// printed.
std::optional<bool> settle_os_job(const std::string& job_ref) {
    try {
        CupsQueue q;
        return settle_print_job(q, job_ref);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace mb
