#pragma once
// Printouts written straight into a journal in each state the Printouts tab tells apart: printed, failed
// over, waiting, failed and reprinted. For the window's tests and its screenshots.
#include <chrono>
#include <string>

#include "iso_time.hpp"
#include "render/receipt.hpp"
#include "watcher/journal.hpp"

namespace mbtest {

// One printout as its claim leaves it, sending; the caller says what became of it.
inline std::int64_t add_sent_printout(mb::Journal& j, const std::string& order, const std::string& what,
                                      const std::string& station, const std::string& key, const std::string& bytes,
                                      const std::string& mark = "") {
    mb::JournalPrintout p;
    p.order_id = order;
    p.stamp = iso_utc();
    p.stamp_utc = mb::utc_now();
    p.what = what;
    p.station = station;
    p.printer_key = key;
    p.slot = what == "receipt" ? "receipt" : "ticket:" + key;
    p.bytes = bytes;
    p.plain = true;
    p.demand_at = mb::utc_now();
    p.mark = mark;
    p.reprint = !mark.empty();
    p.state = mb::PrintoutState::sending;
    p.sending_at = mb::utc_now();
    p.attempts = 1;
    return j.insert_printout(p);
}

// O1 printed, O2's Kitchen_XP80 ticket failed over to Front_Desk, O3 waiting, O4 failed, O5 reprinted.
inline void seed_printout_states(mb::Journal& j, const std::string& key) {
    const auto now = mb::utc_now();
    j.printed(add_sent_printout(j, "O1", "receipt", "Front_Desk", key, "\x1b@receipt O1\n"), now);
    const std::int64_t station = add_sent_printout(j, "O2", "ticket", "Kitchen_XP80", key, "\x1b@ticket O2\n");
    j.failed(station, "Connection refused", now + std::chrono::minutes(1), now);
    mb::JournalPrintout copy = *j.printout(station);
    copy.copy_of = station;
    copy.state = mb::PrintoutState::printed;
    copy.printed_at = now;
    copy.mark = "FOR";
    j.insert_printout(copy);
    j.failed_over(station, "Front_Desk");
    j.failed(add_sent_printout(j, "O3", "receipt", "Front_Desk", key, "\x1b@receipt O3\n"), "Connection refused",
             now + std::chrono::minutes(2), now);
    j.failed(add_sent_printout(j, "O4", "ticket", "Bar_58", key, "\x1b@ticket O4\n"),
             "the print queue Bar_58 did not print job 12 within 20 s (paper out); the job was cancelled, so it cannot "
             "print later",
             std::nullopt, now);
    j.printed(add_sent_printout(j, "O5", "receipt", "Front_Desk", key, "receipt O5\n", "REPRINT"), now);
}

}  // namespace mbtest
