#include "printers/printer_word.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "printers/print_job.hpp"
#include "printers/printer_needs.hpp"

namespace mb {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A printer that did not answer a status question is asked again after this long, not at every printout.
constexpr auto SILENT_FOR = std::chrono::minutes(10);
// A question after a printout that was not confirmed, and the clear that may follow it.
constexpr auto AFTER_WAIT = 500ms;

std::mutex words_mu;
std::map<std::string, PrinterWord>& words() {
    static std::map<std::string, PrinterWord> w;
    return w;
}

void keep(const std::string& identity, const PrinterWord& w) {
    std::lock_guard lk(words_mu);
    words()[identity] = w;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Reads what the printer sends back until `found` says the answer is there, or the time is up.
template <class Found>
bool wait_answer(PrinterConnection& conn, std::chrono::milliseconds limit, Found found) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    char buf[256];
    while (true) {
        if (found(got)) return true;
        const auto left = left_until(deadline);
        if (left.count() == 0) return false;
        const std::size_t n = conn.read_some(buf, sizeof buf, left);
        if (n == 0) return found(got);
        got.append(buf, n);
        // Only the latest bytes can hold an answer still to come.
        if (got.size() > 4096) got.erase(0, got.size() - 64);
    }
}

// Once the first byte went, a failure is a printout that may have printed, whole or in part.
void write_all(PrinterConnection& conn, std::string_view data, const std::string& prefix) {
    try {
        conn.write(data);
    } catch (const PrinterCutOff& e) {
        throw PrintFailure(prefix + e.what() + "; it may have printed", true);
    } catch (const std::exception& e) {
        // Nothing went: the printer did not take the printout.
        if (prefix.empty()) throw;
        throw std::runtime_error(prefix + e.what());
    }
}

void close_after(PrinterConnection& conn, const std::string& prefix, bool confirmed) {
    try {
        conn.close();
    } catch (const PrinterCutOff& e) {
        // The printer said it printed: how the line closed after that says nothing about the paper.
        if (!confirmed) throw PrintFailure(prefix + e.what() + "; it may have printed", true);
    } catch (const std::exception&) {
        // The printout is out; how the line was closed after it says nothing about the paper.
    }
}

// It can print now: nothing needs someone and it is online.
bool ready(const PrinterStatus& s) { return !s.needs_care() && !s.offline; }

// Four digits, none of them 2 or 6: those read as a status byte, and a late answer must not pass for one.
std::string next_id() {
    static std::atomic<unsigned> n{0};
    static const char digits[] = "01345789";
    unsigned v = n++;
    std::string id(4, '0');
    for (int i = 3; i >= 0; --i, v /= 8) id[static_cast<std::size_t>(i)] = digits[v % 8];
    return id;
}

}  // namespace

std::string process_id_request(const std::string& id4) {
    return std::string("\x1d\x28\x48\x06\x00\x30\x30", 7) + id4.substr(0, 4);
}
std::string transmit_status_request() { return std::string("\x1d\x72\x01", 3); }
std::string clear_buffer_request() { return std::string("\x10\x14\x08\x01\x03\x14\x01\x06\x02\x08", 10); }

PrinterWord printer_word(const std::string& identity) {
    std::lock_guard lk(words_mu);
    auto it = words().find(identity);
    return it == words().end() ? PrinterWord{} : it->second;
}

void forget_printer_words() {
    std::lock_guard lk(words_mu);
    words().clear();
}

std::string needs_care_text(const PrinterStatus& s) {
    const std::string what = s.needs_care() ? s.text() : "offline";
    const std::string remedy = s.remedy();
    return what + (remedy.empty() ? " — check its power and cable" : " — " + remedy);
}

void deliver(PrinterConnection& conn, std::string_view data, const std::string& identity, const PrinterWaits& waits,
             const std::string& prefix) {
    PrinterWord word = printer_word(identity);
    std::optional<PrinterStatus> before;
    if (waits.status.count() > 0 && (word.answers_status || Clock::now() >= word.silent_until)) {
        before = query_status(conn, waits.status);
        word.answers_status = before.has_value();
        if (!before) word.silent_until = Clock::now() + SILENT_FOR;
        keep(identity, word);
        if (before && !ready(*before))
            throw PrinterNeedsCare(prefix + "the printer reports " + needs_care_text(*before), needs_care_text(*before));
    }
    // A printer that cannot say (one that answered no status question, or none after a printout): the
    // bytes it took are the printout.
    if (!before || word.confirm == Confirmation::none) {
        write_all(conn, data, prefix);
        close_after(conn, prefix, false);
        return;
    }
    // Only a printer that answers real-time status is sent these: printers of its class skip a command
    // they do not know, and one not answered is not sent again.
    const Confirmation trying = word.confirm == Confirmation::unknown ? Confirmation::process_id : word.confirm;
    const std::string id = next_id();
    const std::string ask = trying == Confirmation::process_id ? process_id_request(id) : transmit_status_request();
    write_all(conn, data, prefix);
    try {
        conn.write(ask);
    } catch (const std::exception& e) {
        throw PrintFailure(prefix + e.what() + "; it may have printed", true);
    }
    bool paper_end = false;
    const bool answered = wait_answer(conn, waits.confirm, [&](const std::string& got) {
        if (trying == Confirmation::process_id)
            return got.find(std::string("\x37\x22", 2) + id + std::string(1, '\0')) != std::string::npos;
        for (const char c : got) {
            const auto b = static_cast<unsigned char>(c);
            // The paper sensor's byte has bits 4 and 7 clear, unlike a real-time status answer.
            if ((b & 0x90) == 0) {
                paper_end = (b & 0x0C) != 0;
                return true;
            }
        }
        return false;
    });
    if (answered) {
        word.confirm = trying;
        word.confirm_known = true;
        keep(identity, word);
        close_after(conn, prefix, true);
        if (paper_end)
            throw PrintFailure(prefix + "the printer ran out of paper with this printout — load a new paper roll; "
                                        "it may not have printed whole",
                               true, "", NEEDS_PAPER);
        return;
    }
    const std::optional<PrinterStatus> after = query_status(conn, AFTER_WAIT);
    if (after && ready(*after) && !word.confirm_known) {
        // Ready, and silent to a question it never answered: it does not know it. The bytes it took are the
        // printout; the next one tries the other question, or none.
        word.confirm = trying == Confirmation::process_id ? Confirmation::transmit : Confirmation::none;
        keep(identity, word);
        close_after(conn, prefix, false);
        return;
    }
    if (!after || ready(*after)) {
        close_after(conn, prefix, false);
        throw PrintFailure(prefix + "the printer did not confirm the printout within " +
                               std::to_string(waits.confirm.count() / 1000) + " s" +
                               (after ? "; it may still print it" : " and no longer answers; it may have printed"),
                           true);
    }
    // It stopped with the printout inside: what it still holds is cleared where it can be, so it does not
    // come out as well when someone sees to the printer.
    bool cleared = false;
    if (word.clears) {
        try {
            conn.write(clear_buffer_request());
            cleared = wait_answer(conn, AFTER_WAIT, [](const std::string& got) {
                return got.find(std::string("\x37\x25\x00", 3)) != std::string::npos;
            });
        } catch (const std::exception&) {
        }
        word.clears = cleared;
        keep(identity, word);
    }
    close_after(conn, prefix, false);
    throw PrintFailure(prefix + "the printer reports " + needs_care_text(*after) + " during the printout; " +
                           (cleared ? "what it still held was cleared, so only part of it may have printed"
                                    : "it may still print it when someone sees to the printer"),
                       true, "", needs_care_text(*after));
}

}  // namespace mb
