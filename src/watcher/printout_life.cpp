#include "watcher/printout_life.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace mb {

using namespace std::chrono_literals;

Life life_of(const JournalPrintout& p) {
    switch (p.state) {
    case PrintoutState::pending: return Life::pending;
    case PrintoutState::sending: return Life::sending;
    case PrintoutState::printed: return Life::printed;
    case PrintoutState::failed: break;
    }
    if (p.settled_by) return Life::settled;
    if (!p.instead.empty()) return Life::failed_over;
    if (p.copy_of) {
        if (p.next_try) return Life::waiting;  // a copy the last run left, tried again as it was
        return p.uncertain_at ? Life::copy_may_have_printed : Life::copy_not_printed;
    }
    return p.next_try ? Life::waiting : Life::tries_over;
}

namespace {
const std::pair<bool Marks::*, const char*> MARK_WORDS[] = {
    {&Marks::reprint, "REPRINT"}, {&Marks::question, "REPRINT?"}, {&Marks::failover, "FOR"}, {&Marks::late, "LATE"}};
}  // namespace

std::string Marks::text() const {
    std::string out;
    for (const auto& [flag, word] : MARK_WORDS)
        if (this->*flag) out += (out.empty() ? "" : " ") + std::string(word);
    return out;
}

Marks Marks::read(const std::string& text) {
    Marks m;
    std::istringstream words(text);
    for (std::string w; words >> w;)
        for (const auto& [flag, word] : MARK_WORDS)
            if (w == word) m.*flag = true;
    return m;
}

namespace {
std::set<std::string> ticket_categories(const std::string& slot) {
    std::set<std::string> out;
    if (slot.rfind("ticket:", 0) != 0) return out;
    std::size_t start = 7;
    for (;;) {
        const std::size_t end = slot.find('+', start);
        out.insert(slot.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}
}  // namespace

bool same_paper(const JournalPrintout& a, const JournalPrintout& b) {
    if (a.slot == b.slot) return true;
    if (a.what != "ticket" || b.what != "ticket") return false;
    // A ticket of an earlier version is known by its station's printer.
    if (!a.copy_of && b.slot == "ticket:" + a.printer_key) return true;
    if (!b.copy_of && a.slot == "ticket:" + b.printer_key) return true;
    const std::set<std::string> x = ticket_categories(a.slot), y = ticket_categories(b.slot);
    return std::any_of(x.begin(), x.end(), [&](const std::string& c) { return y.count(c) > 0; });
}

ClaimDecision decide_claim(const JournalPrintout& p, const std::vector<JournalPrintout>& paper, const std::string& claimant) {
    ClaimDecision d;
    const JournalPrintout* parent = nullptr;
    for (const JournalPrintout& q : paper)
        if (p.copy_of && q.id == p.copy_of) parent = &q;
    // A failover copy is asked for when its station's printout was.
    const JournalPrintout& asked_by = parent ? *parent : p;
    const std::optional<UtcTime> demand = asked_by.demand_at ? asked_by.demand_at : asked_by.created;
    bool printed_before = false;
    std::optional<UtcTime> maybe = p.uncertain_at;
    for (const JournalPrintout& q : paper) {
        if (q.id == p.id) continue;
        if (q.state == PrintoutState::printed) {
            printed_before = true;
            // A copy made since this was asked for reached paper: it stops waiting.
            if (demand && q.created && *q.created >= *demand && d.kind != ClaimDecision::settled) {
                d.kind = ClaimDecision::settled;
                d.by = q;
            }
            continue;
        }
        std::optional<UtcTime> may = q.uncertain_at;
        // Another claimant is sending a copy right now.
        if (q.state == PrintoutState::sending && q.claimant != claimant && !may) may = q.sending_at;
        if (may && (!maybe || *may > *maybe)) maybe = may;
    }
    if (d.kind == ClaimDecision::settled) return d;
    // It waited: it failed before, or (a failover copy) its station failed more than once or long before.
    const bool late = p.attempts > 0 || p.first_failure.has_value() ||
                      (parent && (parent->attempts > 1 ||
                                  (parent->first_failure && p.created && *p.created - *parent->first_failure > 60s)));
    if (late && demand) {
        d.marks.late = true;
        d.late_since = demand;
    }
    // Rows of older versions carry their other marks in their bytes already.
    if (!p.plain) return d;
    if (printed_before) {
        d.marks.reprint = true;
    } else if (maybe) {
        d.marks.question = true;
        d.question_at = maybe;
    }
    d.marks.failover = p.copy_of != 0;
    return d;
}

}  // namespace mb
