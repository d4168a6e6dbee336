#pragma once
// Printouts written straight into a journal in each state the Printouts tab tells apart: printed, failed
// over, waiting, failed and reprinted. For the window's tests and its screenshots.
#include <chrono>
#include <string>

#include "iso_time.hpp"
#include "render/receipt.hpp"
#include "watcher/journal.hpp"

namespace mbtest {

// One printout, sent; the caller says what became of it.
inline std::int64_t add_sent_printout(mb::Journal& j, const std::string& order, const std::string& what,
                                      const std::string& station, const std::string& key, const std::string& bytes,
                                      bool reprint = false) {
    mb::JournalPrintout p;
    p.order_id = order;
    p.stamp = iso_utc();
    p.stamp_utc = mb::utc_now();
    p.what = what;
    p.station = station;
    p.printer_key = key;
    p.bytes = bytes;
    p.reprint = reprint;
    const std::int64_t id = j.add_printout(p);
    j.printout_sending(id, mb::utc_now());
    return id;
}

// O1 printed, O2's Kitchen_XP80 ticket failed over to Front_Desk, O3 waiting, O4 failed, O5 reprinted.
inline void seed_printout_states(mb::Journal& j, const std::string& key) {
    j.printout_printed(add_sent_printout(j, "O1", "receipt", "Front_Desk", key, "\x1b@receipt O1\n"), mb::utc_now());
    const std::int64_t station = add_sent_printout(j, "O2", "ticket", "Kitchen_XP80", key, "\x1b@ticket O2\n");
    j.printout_failed(station, "Connection refused");
    mb::JournalPrintout copy = *j.printout(station);
    copy.copy_of = station;
    j.printout_failed_over(station, j.add_printout(copy), "Front_Desk", mb::utc_now());
    j.printout_failed(add_sent_printout(j, "O3", "receipt", "Front_Desk", key, "\x1b@receipt O3\n"), "Connection refused",
                      mb::utc_now() + std::chrono::minutes(2));
    j.printout_failed(add_sent_printout(j, "O4", "ticket", "Bar_58", key, "\x1b@ticket O4\n"),
                      "the print queue Bar_58 did not print job 12 within 20 s (paper out); the job was cancelled, so "
                      "it cannot print later");
    j.printout_printed(add_sent_printout(j, "O5", "receipt", "Front_Desk", key, mb::reprint_banner() + "receipt O5\n", true),
                       mb::utc_now());
}

}  // namespace mbtest
