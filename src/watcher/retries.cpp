/*
 * Works out when a failed printout is tried again, runs those tries one printer at a time, and
 * words the results for the operator. retry_due asks the journal which printers have something due
 * and hands each to retry_printer, which sends the waiting rows in turn and writes each outcome
 * back. After a failure, next_printout_try gives the next time, or nothing, which ends the tries
 * with an error line. What must last between rounds is kept in the journal.
 */
#include "watcher/retries.hpp"

#include <algorithm>
#include <cmath>

#include "core/platform.hpp"
#include "render/receipt.hpp"

namespace mb {

std::chrono::milliseconds retry_limit(const Settings& cfg) {
    const Json v = cfg.get("retry_minutes");
    // A missing, negative or non-finite value falls through to the default. The cap of 7 days,
    // 10080 minutes, keeps the cast to milliseconds in range; 0.5 gives 30000 ms.
    if (v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0)
        return std::chrono::milliseconds(static_cast<long long>(std::min(v.get<double>(), 7.0 * 24 * 60) * 60000));
    return std::chrono::minutes(30);
}

bool failover_to_default(const Settings& cfg) {
    const Json v = cfg.get("failover_to_default");
    // Only a real boolean false turns it off; a string or a number leaves it on.
    return !(v.is_boolean() && !v.get<bool>());
}

std::optional<UtcTime> next_printout_try(const std::vector<std::chrono::milliseconds>& waits,
                                         std::chrono::milliseconds limit, int attempts, UtcTime first_failure,
                                         UtcTime now) {
    // With a 30 min limit and a first failure at 12:00:00, a failure at 12:29:00 still gets a try
    // at 12:30:00, while one at 12:30:00 gets none. A limit of 0 allows no retry.
    if (waits.empty() || now - first_failure >= limit) return std::nullopt;
    // One failed try picks the first wait, 10 s by default; four or more stay on the last, 2 min.
    const auto wait = waits[std::min<std::size_t>(std::max(attempts, 1) - 1, waits.size() - 1)];
    // The last try falls at the limit, not after it.
    return std::min<UtcTime>(now + std::chrono::duration_cast<std::chrono::microseconds>(wait),
                             first_failure + std::chrono::duration_cast<std::chrono::microseconds>(limit));
}

std::string printout_title(const JournalPrintout& p) {
    if (p.what == "receipt") return "Receipt for Order #" + p.order_id;
    return "Kitchen ticket for Order #" + p.order_id;
}

std::string span_text(std::chrono::seconds d) {
    // A clock set back can make the span negative; it then reads 0 s. Units round down, so 119 s
    // is "1 min".
    const long long s = std::max<long long>(d.count(), 0);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h" + (s % 3600 >= 60 ? " " + std::to_string(s % 3600 / 60) + " min" : "");
}

std::string printout_what(const JournalPrintout& p) {
    if (p.what == "receipt") return "Receipt";
    return "Kitchen ticket · " + p.station + (p.copy_of ? " (copy)" : "");
}

std::string printout_state_text(const JournalPrintout& p) {
    switch (p.state) {
    case PrintoutState::pending: return "queued";
    case PrintoutState::sending: return "printing";
    case PrintoutState::printed:
        if (p.reprint) return "reprint";
        // Only a printout that failed at least once is called late, and the delay counts from its
        // creation, not from that failure.
        if (p.first_failure && p.printed_at && p.created)
            return "printed, " + span_text(std::chrono::duration_cast<std::chrono::seconds>(*p.printed_at - *p.created)) + " late";
        return "printed";
    case PrintoutState::failed:
        // Checked before next_try, so a printout that came out elsewhere is not shown as waiting.
        if (!p.instead.empty()) return "printed on " + p.instead + " instead";
        if (p.next_try)
            return "waiting to be tried again, " + std::to_string(p.attempts) + (p.attempts == 1 ? " try" : " tries") +
                   ", next at " + format_local_time(*p.next_try, "%H:%M:%S");
        return "failed: " + p.last_error + (p.printed_later ? " (printed since)" : "");
    }
    return "";
}

std::optional<std::string> PrintoutRetrier::retry_printer(const std::string& key, UtcTime now) {
    const std::vector<JournalPrintout> waiting = journal.waiting_for(key);
    auto tries_ended = [&](const JournalPrintout& q, UtcTime first, UtcTime at, const std::string& why) {
        emit("❌ " + printout_title(q) + " was not printed: " + printer_name(key) + " did not take it for " +
                 span_text(std::chrono::duration_cast<std::chrono::seconds>(at - first)) + " (" + why +
                 "). Use Retry now or Reprint under Printouts once the printer is back.",
             "error");
    };
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const JournalPrintout& p = waiting[i];
        if (stopping()) return std::string("the agent is stopping");
        const UtcTime since = p.created.value_or(now);
        // The kitchen sees that it waited, and since when.
        const std::string bytes = late_banner(format_local_time(since, "%H:%M")) + p.bytes;
        // Recorded before the bytes go out, so the journal already shows the row as being sent
        // while send runs.
        journal.printout_sending(p.id, now);
        try {
            send(key, bytes);
        } catch (const std::exception& e) {
            const std::string why = e.what();
            const UtcTime at = utc_now();
            // p was read before this send, so the failure just met is added here. Without an
            // earlier failure, the limit starts counting now.
            std::optional<UtcTime> next = next_printout_try(waits, limit, p.attempts + 1, p.first_failure.value_or(at), at);
            journal.printout_failed(p.id, why, next);
            if (!next) tries_ended(p, p.first_failure.value_or(at), at, why);
            // The others on this printer wait no less, each until its own time is up.
            for (std::size_t k = i + 1; k < waiting.size(); ++k) {
                const JournalPrintout& q = waiting[k];
                const UtcTime first = q.first_failure.value_or(at);
                std::optional<UtcTime> later = next_printout_try(waits, limit, q.attempts, first, at);
                // q was not sent, so its count stays, but it may not come before p: if q's own
                // wait ends at 12:00:10 and p's at 12:01:00, q takes 12:01:00. A later time q
                // already had is kept.
                if (later && next && *later < *next) later = next;
                if (later && q.next_try && *q.next_try > *later) later = q.next_try;
                journal.printout_failed(q.id, q.last_error, later);
                if (!later) tries_ended(q, first, at, q.last_error);
            }
            return why;
        }
        const UtcTime at = utc_now();
        journal.printout_printed(p.id, at);
        emit("✅ " + printout_title(p) + " printed on " + printer_name(key) + ", " +
                 span_text(std::chrono::duration_cast<std::chrono::seconds>(at - since)) + " late",
             "success");
        // Sending takes time, so the next row is stamped with the current time, not the round's
        // start.
        now = at;
    }
    return std::nullopt;
}

void PrintoutRetrier::retry_due(UtcTime now) {
    for (const std::string& key : journal.due_printers(now)) {
        if (stopping()) return;
        // The returned reason is dropped, so a printer that refuses does not keep the next from
        // its turn.
        retry_printer(key, now);
    }
}

}  // namespace mb
