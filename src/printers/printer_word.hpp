#pragma once
// A printer reached directly, asked before a printout whether it can print (DLE EOT), and asked after
// it whether it printed: a process-ID response (GS ( H), sent back once everything before it has
// printed, or the paper sensor status (GS r 1), sent back once the data before it was processed. What
// each printer answers is learned at first contact and kept, so a printer that answers nothing costs
// nothing after it, and a command it did not answer is not sent to it again.
#include <chrono>
#include <string>
#include <string_view>

#include "printers/connection.hpp"
#include "printers/printer_status.hpp"

namespace mb {

// How long a printer reached directly is given to answer. A status wait of 0: it is neither asked nor
// confirmed, and a printout counts as printed once the bytes were taken.
struct PrinterWaits {
    std::chrono::milliseconds status{0};
    // From the last byte of the printout to its confirmation: about the time the longest printout takes.
    std::chrono::milliseconds confirm{std::chrono::seconds(10)};
};

// What a printer was found to answer after a printout.
enum class Confirmation { unknown, process_id, transmit, none };

struct PrinterWord {
    bool answers_status = false;
    std::chrono::steady_clock::time_point silent_until{};  // not asked before then: it did not answer
    Confirmation confirm = Confirmation::unknown;  // the question to ask (unknown: process ID first)
    bool confirm_known = false;                     // it answered that question before
    bool clears = true;  // takes DLE DC4 8 (clear what it holds) until it did not answer it
};

// What was learned of the printer known as `identity` ("network 192.168.0.9:9100"); a new one knows nothing.
PrinterWord printer_word(const std::string& identity);
void forget_printer_words();

// "paper out — load a new paper roll".
std::string needs_care_text(const PrinterStatus& s);

// Sends a printout over `conn` and closes it: asked before, confirmed after, as `waits` and what is known
// of the printer allow. Returns when it printed (confirmed, or taken by a printer that cannot say);
// throws PrinterNeedsCare (connection.hpp) before anything went, PrintFailure(may_print) when it may have printed (cut
// off, not confirmed in time, paper out at its end), and anything else when nothing went.
void deliver(PrinterConnection& conn, std::string_view data, const std::string& identity, const PrinterWaits& waits,
             const std::string& prefix = "");

// The commands, for the virtual printer and the tests.
std::string process_id_request(const std::string& id4);  // GS ( H, function 48, four digits
std::string transmit_status_request();                   // GS r 1
std::string clear_buffer_request();                      // DLE DC4 8

}  // namespace mb
