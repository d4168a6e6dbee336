/*
 * Turns status answers into one short state per printer, keeps the latest for listing, and
 * refreshes it from a thread of its own. look_once() asks the idle printers one after another and
 * hands each result to PrinterHealth::seen(), while printed() and failed() bring in how printouts
 * went. The kept states and the thread's end flag have separate mutexes, and neither is held while
 * a printer is asked.
 */
#include "watcher/printer_health.hpp"

#include <algorithm>

#include "core/platform.hpp"
#include "printers/printer_word.hpp"

namespace mb {

namespace {

// The state word of what a printer needs: the words before the remedy.
std::string state_of_needs(const std::string& needs) {
    // For example, "out of paper — load a roll" gives "out of paper"; text without the dash is
    // kept whole.
    const auto dash = needs.find(" — ");
    return dash == std::string::npos ? needs : needs.substr(0, dash);
}

}  // namespace

PrinterSeen seen_of(const StatusReport& report) {
    PrinterSeen s;
    switch (report.kind) {
        case StatusReport::Kind::answered: {
            s.answered = true;
            const PrinterStatus& st = report.status;
            // Care and offline come first, so low paper is named just when nothing keeps the
            // printer from printing.
            if (st.needs_care() || st.offline) {
                s.can_print = false;
                s.needs = needs_care_text(st);
                s.state = state_of_needs(s.needs);
            } else {
                s.state = st.paper_near_end ? "paper low" : "ready";
            }
            break;
        }
        // No status is no proof of a fault, so can_print is left alone here and for not_direct.
        case StatusReport::Kind::silent: s.state = "no status available"; break;
        case StatusReport::Kind::unreachable:
            s.can_print = false;
            s.state = "not answering";
            s.why = report.error;
            break;
        case StatusReport::Kind::not_direct: s.state = "no status available"; break;
    }
    return s;
}

PrinterSeen seen_of_queue(const std::optional<std::string>& problem) {
    PrinterSeen s;
    s.answered = true;
    if (!problem) {
        s.state = "ready";
        return s;
    }
    s.can_print = false;
    s.needs = *problem;
    s.state = state_of_needs(*problem);
    return s;
}

std::string look_line(const PrinterLook& look) {
    std::string line = look.name + ": " + (look.needs.empty() ? look.state : look.needs);
    if (look.last_seen) line += " (last seen " + format_local_time(*look.last_seen, "%H:%M") + ")";
    else line += " (not seen yet)";
    return line;
}

// To be called with mu_ held: it adds the key on first use, and the reference it returns points
// into the shared looks.
PrinterLook& PrinterHealth::look(const std::string& key, const std::string& name) {
    PrinterLook& l = looks_[key];
    l.key = key;
    l.name = name;
    return l;
}

void PrinterHealth::seen(const std::string& key, const std::string& name, const PrinterSeen& s, UtcTime at) {
    std::lock_guard lk(mu_);
    PrinterLook& l = look(key, name);
    l.state = s.state;
    l.needs = s.needs;
    // Without an answer the old time stays, so an unreachable printer still shows when it was last
    // seen.
    if (s.answered) l.last_seen = at;
}

void PrinterHealth::printed(const std::string& key, const std::string& name, UtcTime at) {
    std::lock_guard lk(mu_);
    PrinterLook& l = look(key, name);
    // Paper low stays said until a look finds otherwise; anything that kept it from printing is over.
    if (l.state != "paper low" && l.state != "no status available") l.state = "ready";
    l.needs.clear();
    l.last_seen = at;
}

void PrinterHealth::failed(const std::string& key, const std::string& name, const std::string& needs) {
    std::lock_guard lk(mu_);
    PrinterLook& l = look(key, name);
    l.needs = needs;
    l.state = needs.empty() ? "not answering" : state_of_needs(needs);
}

std::vector<PrinterLook> PrinterHealth::looks() const {
    std::lock_guard lk(mu_);
    std::vector<PrinterLook> out;
    for (const auto& [key, l] : looks_) out.push_back(l);
    std::sort(out.begin(), out.end(), [](const PrinterLook& a, const PrinterLook& b) { return a.name < b.name; });
    return out;
}

PrinterLooks::PrinterLooks(Parts parts, PrinterHealth& health, std::chrono::milliseconds every)
    : parts_(std::move(parts)), health_(health), every_(every) {}

void PrinterLooks::start() {
    // The thread uses this object, so stop() has to join it before the object goes.
    thread_ = std::thread([this] {
        std::unique_lock lk(mu_);
        do {
            // Let go during the round: ended() takes the same mutex, and stop() must be able to
            // set the flag meanwhile.
            lk.unlock();
            look_once();
            lk.lock();
        } while (!cv_.wait_for(lk, every_, [&] { return end_; }));
    });
}

void PrinterLooks::stop() {
    {
        std::lock_guard lk(mu_);
        // Set under the mutex, so the thread cannot miss the wake-up between testing the flag and
        // going to sleep.
        end_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool PrinterLooks::ended() {
    std::lock_guard lk(mu_);
    return end_;
}

void PrinterLooks::look_once() {
    for (const std::string& key : parts_.keys()) {
        if (ended()) return;
        // A printer with work is being asked already, by its printouts; a look never holds one up.
        try {
            if (!parts_.idle(key)) continue;
        } catch (const std::exception&) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // Silent at 12:00 means skipped until 12:10; an unreachable printer gets no such pause and
        // is asked again next round.
        if (auto it = silent_until_.find(key); it != silent_until_.end() && now < it->second) continue;
        PrinterSeen seen;
        try {
            seen = parts_.look(key);
        } catch (const std::exception&) {
            continue;
        }
        // One that answers no status question is not opened for it again for a while.
        if (!seen.answered && seen.can_print) silent_until_[key] = now + std::chrono::minutes(10);
        // Only a definite word, good or bad, is passed on here; the health record also takes a
        // silent result, to show that no status is available.
        if (seen.answered || !seen.can_print) parts_.seen(key, seen);
        health_.seen(key, parts_.name(key), seen, utc_now());
    }
}

}  // namespace mb
