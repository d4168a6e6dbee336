/*
 * Holds one callback per thread, so an observer hears only of jobs told on the thread that set it,
 * and turns a send's exceptions into a SendResult.
 */
#include "printers/print_job.hpp"

#include "printers/connection.hpp"

namespace mb {

namespace {
thread_local std::function<void(const std::string&)> observer;
}  // namespace

void set_spool_observer(std::function<void(const std::string& job)> o) { observer = std::move(o); }

void tell_spool_observer(const std::string& job) {
    if (observer) observer(job);
}

SendResult SendResult::of(const std::function<void()>& send) {
    try {
        send();
        return {};
    } catch (const PrinterNeedsCare& e) {
        return {not_sent, e.what(), e.needs};
    } catch (const PrintFailure& e) {
        // Paper may carry the printout only when `may_print` is set; the other exceptions caught
        // here report not_sent.
        return {e.may_print ? may_have_printed : not_sent, e.what(), e.needs};
    } catch (const std::exception& e) {
        return {not_sent, e.what(), ""};
    }
}

}  // namespace mb
