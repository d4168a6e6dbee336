#pragma once
// A printout's life, without threads or SQL: where a journal row stands, read from its columns in this
// one place, and what a claim decides from the rows that are copies of the same paper (send, and under
// which marks, or stop waiting). The printout owner carries the decisions out; the journal keeps them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "watcher/journal.hpp"

namespace mb {

enum class Life {
    pending,                // recorded, not tried yet
    sending,                // claimed: its bytes are on their way
    printed,                // it reached paper
    waiting,                // it failed and is tried again at its next try
    tries_over,             // it failed and is tried again only when asked (Retry now)
    settled,                // it stopped waiting: another copy of its paper reached paper
    failed_over,            // its station did not take it; its copy printed on the default printer
    copy_not_printed,       // a failover copy that did not print (its station's row tells the story)
    copy_may_have_printed,  // a failover copy whose try may have reached paper
};
Life life_of(const JournalPrintout& p);

// Whether two rows of an order are copies of the same paper: one slot, or tickets that share a Main
// Category (the same dishes on another printer, or a bill sent again with dishes added or removed).
bool same_paper(const JournalPrintout& a, const JournalPrintout& b);

// The marks a copy goes out with.
struct Marks {
    bool reprint = false;   // REPRINT: a copy of its paper reached paper before
    bool question = false;  // REPRINT? (and when): none did, but one may have
    bool failover = false;  // FOR <station>: on the default printer, for its station
    bool late = false;      // LATE (since when): it waited
    // As the journal keeps them: "REPRINT FOR LATE"; read back the same.
    std::string text() const;
    static Marks read(const std::string& text);
    bool again() const { return reprint || question; }
    bool operator==(const Marks&) const = default;
};

struct ClaimDecision {
    enum Kind { send, settled } kind = send;
    Marks marks;
    std::optional<UtcTime> question_at;  // the try that may have reached paper
    std::optional<UtcTime> late_since;   // when it was asked for
    JournalPrintout by;                  // settled: the copy that reached paper
};

// What a claim of `row` decides from `paper` (the rows that are copies of the same paper, itself among
// them): stop waiting when a copy made since it was asked for reached paper; otherwise send, marked
// REPRINT when a copy reached paper before, REPRINT? when one may have (a try cut off, a job lost or
// started on, another claimant sending one now), FOR when it is a failover copy, LATE when it waited.
// `claimant` is who claims.
ClaimDecision decide_claim(const JournalPrintout& row, const std::vector<JournalPrintout>& paper,
                           const std::string& claimant);

}  // namespace mb
