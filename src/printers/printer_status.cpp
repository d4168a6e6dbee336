/*
 * Asks a printer for its real-time status and turns the answer into flags and into words for the
 * operator. A status request picks a connection, opens it, sends three questions at once, gathers
 * three status bytes and decodes them together; one deadline covers the opening and the answers.
 * Failing to open and failing to answer are reported as different kinds. Print-system printers are
 * not asked this way: their reason keywords are translated separately, without any connection.
 * Nothing is remembered between calls.
 */
#include "printers/printer_status.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/loose.hpp"
#include "printers/printer_needs.hpp"
#include "printers/transport.hpp"

namespace mb {

namespace {

using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

// The mask 0x93 picks bits 0, 1, 4 and 7. So 0x1A passes (it leaves 0x12), while 0x30, the digit
// 0, leaves 0x10 and fails.
bool is_status_byte(std::uint8_t b) { return (b & 0x93) == 0x12; }

// Never negative, and rounded down: less than a millisecond left counts as time up.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string PrinterStatus::text() const {
    std::vector<std::string> parts;
    if (paper_out) parts.push_back("paper out");
    if (cover_open) parts.push_back("cover open");
    if (error) parts.push_back("printer error");
    // An empty roll already implies a low one, so only the stronger word is given.
    if (paper_near_end && !paper_out) parts.push_back("paper near end");
    // Paper out and an open cover take a printer offline too; say so only when nothing else explains it.
    if (offline && !paper_out && !cover_open && !error) parts.push_back("offline");
    return parts.empty() ? "ready" : joined(parts, ", ");
}

// Covers the same three flags as needs_care(), so a printer that is merely offline or low on paper
// gets an empty remedy. Paper out with an open cover gives "load a new paper roll and close the
// cover".
std::string PrinterStatus::remedy() const {
    std::vector<std::string> steps;
    if (paper_out) steps.push_back("load a new paper roll");
    if (cover_open) steps.push_back("close the cover");
    if (error) steps.push_back("clear any jam and switch the printer off and on");
    return joined(steps, " and ");
}

std::optional<PrinterStatus> parse_realtime_status(std::uint8_t printer, std::uint8_t offline_cause,
                                                   std::uint8_t paper) {
    // One bad byte voids all three, so flags are never set from a partly understood answer.
    if (!is_status_byte(printer) || !is_status_byte(offline_cause) || !is_status_byte(paper)) return std::nullopt;
    PrinterStatus s;
    s.offline = printer & 0x08;
    s.cover_open = offline_cause & 0x04;
    // Either answer can report the paper end: the offline cause in bit 5, the paper sensor in bits
    // 5 and 6. A sensor byte of 0x72 means out; 0x1E has only bits 2 and 3 set and means near end.
    s.paper_out = (offline_cause & 0x20) || (paper & 0x60);
    s.error = offline_cause & 0x40;
    s.paper_near_end = paper & 0x0C;
    return s;
}

std::optional<PrinterStatus> query_status(PrinterConnection& conn, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The three questions together: a printer answers each at once, in order, so asking costs one round trip.
    try {
        // The order matters: a status byte does not say which question it answers, so the answers
        // are told apart by position alone.
        conn.write(std::string_view("\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::uint8_t answers[3] = {};
    int got = 0;
    char buf[512];
    // Answers may arrive split over several reads, so `got` carries over from one to the next.
    while (got < 3) {
        const auto left = left_until(deadline);
        if (left.count() == 0) return std::nullopt;
        const std::size_t n = conn.read_some(buf, sizeof buf, left);
        // A read that brings nothing ends the wait, even when one or two answers are already in.
        if (n == 0) return std::nullopt;
        // Anything else on the line (an earlier answer, another reply) is skipped.
        for (std::size_t i = 0; i < n && got < 3; ++i)
            if (is_status_byte(static_cast<std::uint8_t>(buf[i]))) answers[got++] = static_cast<std::uint8_t>(buf[i]);
    }
    return parse_realtime_status(answers[0], answers[1], answers[2]);
}

std::string StatusReport::text() const {
    switch (kind) {
        case Kind::answered: return status.text();
        case Kind::silent: return "no status answer";
        case Kind::unreachable: return "not reachable: " + error;
        case Kind::not_direct: break;
    }
    return {};
}

namespace {

// Opens with `open` (given the limit in seconds) and asks; the whole within about `limit`.
template <class Open>
StatusReport ask(Open open, std::chrono::milliseconds limit) {
    StatusReport r;
    // Set before opening, so the time spent connecting comes out of the time for the answer.
    const auto deadline = Clock::now() + limit;
    std::unique_ptr<PrinterConnection> conn;
    try {
        // The limit becomes seconds, with a floor: 1000 ms gives 1.0, while 50 ms gives 0.1.
        conn = open(std::max(0.1, limit.count() / 1000.0));
    } catch (const std::exception& e) {
        r.kind = StatusReport::Kind::unreachable;
        r.error = e.what();
        return r;
    }
    // A connect that took the whole time still leaves the printer a moment to answer.
    const std::optional<PrinterStatus> st = query_status(*conn, std::max(left_until(deadline), std::chrono::milliseconds(250)));
    conn.reset();  // no polite close: the question is all this connection carried
    // Silent means the connection opened but three usable status bytes did not come in time.
    r.kind = st ? StatusReport::Kind::answered : StatusReport::Kind::silent;
    if (st) r.status = *st;
    return r;
}

}  // namespace

StatusReport direct_printer_status(const PrinterTable& table, const Settings& cfg, const std::string& key,
                                   std::chrono::milliseconds limit) {
    auto it = table.find(key);
    if (it == table.end()) return manual_printer_status(cfg, limit);
    // A default StatusReport is not_direct, so this answers without opening anything.
    if (it->second.kind != "usb") return {};  // the print system's printers answer through it
    return ask([&](double s) { return open_discovered_usb(it->second, s); }, limit);
}

StatusReport manual_printer_status(const Settings& cfg, std::chrono::milliseconds limit) {
    return ask([&](double s) { return open_manual(cfg, s); }, limit);
}

std::string manual_connection_label(const Settings& cfg) {
    const std::string kind = manual_kind(cfg);
    if (kind == "network")
        return "network " + value_text(cfg.get("network_host")) + ":" + value_text(cfg.get("network_port"));
    if (kind == "serial") return "serial " + value_text(cfg.get("serial_port"));
    if (kind == "usb")
        return "USB " + value_text(cfg.get("usb_vendor_id")) + ":" + value_text(cfg.get("usb_product_id"));
    // Any other kind is shown as it is, without an address.
    return kind;
}

// Known reasons win over the stopped state, and are reported even while the queue still runs. A
// reason outside the table adds nothing, so a running queue with only such reasons counts as able
// to print.
std::optional<std::string> print_queue_problem(bool stopped, const std::vector<std::string>& reasons,
                                               const std::string& message) {
    static const std::pair<const char*, const char*> words[] = {
        {"media-empty", NEEDS_PAPER},
        {"media-needed", NEEDS_PAPER},
        {"cover-open", NEEDS_COVER_CLOSED},
        {"door-open", NEEDS_COVER_CLOSED},
        {"offline", NEEDS_POWER},
        {"marker-supply-empty", "out of ink or ribbon — replace it"},
    };
    std::vector<std::string> found;
    // Taken by copy, because the suffix is cut off in place.
    for (std::string r : reasons) {
        // Cuts at most one suffix: media-empty-warning becomes media-empty. The size check leaves
        // a reason that is nothing but a suffix alone.
        for (const char* suffix : {"-error", "-warning", "-report"})
            if (r.size() > std::strlen(suffix) && r.compare(r.size() - std::strlen(suffix), std::string::npos, suffix) == 0) {
                r.resize(r.size() - std::strlen(suffix));
                break;
            }
        // Duplicates are found by wording, not keyword, so media-empty and media-needed together
        // give the paper text once.
        for (const auto& [keyword, text] : words)
            if (r == keyword && std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
    }
    if (!found.empty()) return joined(found, "; ");
    if (stopped) return "stopped" + (message.empty() ? std::string() : " (" + message + ")");
    return std::nullopt;
}

}  // namespace mb
