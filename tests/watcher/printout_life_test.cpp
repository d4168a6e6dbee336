// A printout's life without threads or SQL: where a row stands, the marks as kept, and what a claim
// decides from the copies of its paper, one table row per case.
#include <gtest/gtest.h>

#include <functional>

#include "watcher/printout_life.hpp"

namespace {

using namespace std::chrono_literals;
using mb::ClaimDecision;
using mb::JournalPrintout;
using mb::Life;
using mb::Marks;
using mb::PrintoutState;
using mb::UtcTime;

// Times are seconds counted from one fixed instant, so no test reads a clock and the gaps between
// rows are exact, down to the one second that separates some cases.
UtcTime at(int seconds) { return UtcTime(std::chrono::seconds(1'800'000'000 + seconds)); }

// Makes a plain ticket of order O1 whose demand is as old as the row itself. The optional columns
// (next_try, settled_by, copy_of, uncertain_at and the like) are left as a new JournalPrintout has
// them, and the cases rely on that: each sets just the columns its outcome depends on.
JournalPrintout row(std::int64_t id, PrintoutState state, int created) {
    JournalPrintout p;
    p.id = id;
    p.order_id = "O1";
    p.what = "ticket";
    p.slot = "ticket:M1";
    p.station = "Kitchen";
    p.state = state;
    p.created = at(created);
    p.demand_at = at(created);
    p.plain = true;
    return p;
}

TEST(PrintoutLife, WhereARowStandsIsReadFromItsColumns) {
    struct Case {
        const char* name;
        std::function<void(JournalPrintout&)> set;
        Life life;
    };
    // Six of these rows are failed and differ only in their other columns, so the cases also fix
    // which column wins when several are set.
    const Case cases[] = {
        {"not tried yet", [](JournalPrintout&) {}, Life::pending},
        {"claimed", [](JournalPrintout& p) { p.state = PrintoutState::sending; }, Life::sending},
        {"on paper", [](JournalPrintout& p) { p.state = PrintoutState::printed; }, Life::printed},
        {"failed, tried again later",
         [](JournalPrintout& p) {
             p.state = PrintoutState::failed;
             p.next_try = at(10);
         },
         Life::waiting},
        {"failed, tries over", [](JournalPrintout& p) { p.state = PrintoutState::failed; }, Life::tries_over},
        {"another copy reached paper",
         [](JournalPrintout& p) {
             p.state = PrintoutState::failed;
             p.next_try = at(10);
             // settled_by outranks a next try: the same row without it, two cases up, is waiting.
             p.settled_by = 7;
         },
         Life::settled},
        {"its copy printed on the default printer",
         [](JournalPrintout& p) {
             p.state = PrintoutState::failed;
             // With no next try this would be tries_over; naming the printer used instead turns it
             // into failed_over.
             p.instead = "Front";
         },
         Life::failed_over},
        {"a failover copy that did not print",
         [](JournalPrintout& p) {
             p.state = PrintoutState::failed;
             p.copy_of = 3;
         },
         Life::copy_not_printed},
        {"a failover copy that may have printed",
         [](JournalPrintout& p) {
             p.state = PrintoutState::failed;
             p.copy_of = 3;
             // The time of doubt is all that separates this copy from the one before, which surely
             // did not print.
             p.uncertain_at = at(4);
         },
         Life::copy_may_have_printed},
        {"a failover copy a crash left, tried again",
         [](JournalPrintout& p) {
             p.state = PrintoutState::failed;
             p.copy_of = 3;
             // A next try outranks copy_of, so a copy that will be tried again is waiting, like an
             // ordinary row.
             p.next_try = at(5);
         },
         Life::waiting},
    };
    for (const Case& c : cases) {
        JournalPrintout p = row(1, PrintoutState::pending, 0);
        c.set(p);
        EXPECT_EQ(mb::life_of(p), c.life) << c.name;
    }
}

// Copies of the same paper: the receipt with the receipt; tickets that share a dish's Main Category,
// wherever they print; a ticket of an earlier version (known by its printer) with one for that printer.
TEST(PrintoutLife, TicketsThatShareADishAreTheSamePaper) {
    struct Case {
        const char* a_slot;
        const char* a_key;
        const char* b_slot;
        const char* b_key;
        bool same;
    };
    // Categories are compared whole and one in common is enough: M1+M3 matches M3 at another
    // printer, while M10 does not match M1. Sharing a printer alone is not enough, as M1 and M2 at
    // Kitchen show. A slot that names a printer has no categories to compare, so it is matched
    // with the other row's printer key.
    const Case cases[] = {
        {"receipt", "front", "receipt", "front", true},
        {"ticket:M1+M3", "cups:Kitchen", "ticket:M1+M3", "cups:Pass", true},
        {"ticket:M1+M3", "cups:Kitchen", "ticket:M3", "cups:Grill", true},
        {"ticket:M1", "cups:Kitchen", "ticket:M2", "cups:Kitchen", false},
        {"ticket:M1", "cups:Kitchen", "receipt", "cups:Kitchen", false},
        {"ticket:cups:Kitchen", "cups:Kitchen", "ticket:M1", "cups:Kitchen", true},
        {"ticket:cups:Kitchen", "cups:Kitchen", "ticket:M1", "cups:Bar", false},
        {"ticket:M10", "cups:Kitchen", "ticket:M1", "cups:Kitchen", false},
    };
    for (const Case& c : cases) {
        JournalPrintout a = row(1, PrintoutState::printed, 0), b = row(2, PrintoutState::pending, 10);
        a.slot = c.a_slot;
        a.printer_key = c.a_key;
        a.what = a.slot == "receipt" ? "receipt" : "ticket";
        b.slot = c.b_slot;
        b.printer_key = c.b_key;
        b.what = b.slot == "receipt" ? "receipt" : "ticket";
        EXPECT_EQ(mb::same_paper(a, b), c.same) << c.a_slot << " ~ " << c.b_slot;
        // The relation has to hold both ways, since either row may be the one being claimed.
        EXPECT_EQ(mb::same_paper(b, a), c.same) << c.b_slot << " ~ " << c.a_slot;
    }
}

TEST(PrintoutLife, MarksAreKeptAsWordsAndReadBackTheSame) {
    // Counts through all sixteen combinations of the four flags, one bit each: 5, for example, is
    // reprint with failover.
    for (int bits = 0; bits < 16; ++bits) {
        Marks m;
        m.reprint = bits & 1;
        m.question = bits & 2;
        m.failover = bits & 4;
        m.late = bits & 8;
        EXPECT_EQ(Marks::read(m.text()), m) << m.text();
    }
    EXPECT_EQ(Marks{}.text(), "");
    Marks m;
    m.reprint = m.failover = m.late = true;
    // The words come in a fixed order with one space between them, whatever order the flags were
    // set in.
    EXPECT_EQ(m.text(), "REPRINT FOR LATE");
    // A word is a whole word: REPRINT? is not REPRINT.
    EXPECT_FALSE(Marks::read("REPRINT?").reprint);
    EXPECT_TRUE(Marks::read("REPRINT?").question);
}

TEST(PrintoutLife, AClaimDecidesFromTheCopiesOfItsPaper) {
    struct Case {
        const char* name;
        JournalPrintout row;
        std::vector<JournalPrintout> others;
        ClaimDecision::Kind kind;
        std::string marks;                     // as kept
        std::optional<UtcTime> question_at{};  // REPRINT?'s time
    };
    // A copy that reached paper one second after it was made. Against a demand at 100, one made at
    // 50 printed at 51, before the demand, and leads to REPRINT; one made at 100 printed at 101
    // and settles the claim.
    auto printed = [](std::int64_t id, int created) {
        JournalPrintout p = row(id, PrintoutState::printed, created);
        p.printed_at = at(created + 1);
        return p;
    };
    // Takes the row by value and returns the changed copy, so the base rows below stay as they are
    // for the next case.
    auto with = [](JournalPrintout p, const std::function<void(JournalPrintout&)>& f) {
        f(p);
        return p;
    };
    const JournalPrintout fresh = row(5, PrintoutState::pending, 100);
    // The row a failover copy stands in for: its id, 2, is what copy_of points to, and its first
    // failure at 100 is where lateness is counted from. A copy made at 160 is 60 s after it and
    // not yet late; one made at 161 is.
    const JournalPrintout station = with(row(2, PrintoutState::failed, 100), [](JournalPrintout& p) {
        p.attempts = 1;
        p.first_failure = at(100);
    });
    const JournalPrintout copy = with(row(5, PrintoutState::pending, 100), [](JournalPrintout& p) { p.copy_of = 2; });
    const Case cases[] = {
        {"the first copy", fresh, {}, ClaimDecision::send, ""},
        {"a copy reached paper before", fresh, {printed(1, 50)}, ClaimDecision::send, "REPRINT"},
        {"a copy made at the very moment it was asked for", fresh, {printed(1, 100)}, ClaimDecision::settled, ""},
        {"a copy made since", fresh, {printed(1, 120)}, ClaimDecision::settled, ""},
        {"its own try may have printed", with(fresh, [](JournalPrintout& p) { p.uncertain_at = at(90); }), {},
         ClaimDecision::send, "REPRINT?", at(90)},
        {"another copy may have printed", fresh,
         {with(row(1, PrintoutState::failed, 50), [](JournalPrintout& p) { p.uncertain_at = at(60); })},
         ClaimDecision::send, "REPRINT?", at(60)},
        {"another claimant sends a copy now", fresh,
         {with(row(1, PrintoutState::sending, 50), [](JournalPrintout& p) {
             // Differs from the "me" passed to decide_claim, so this send may end on paper unknown
             // to the claimant, and its sending time becomes the time of the question.
             p.claimant = "other";
             p.sending_at = at(70);
         })},
         ClaimDecision::send, "REPRINT?", at(70)},
        {"this claimant's own copy in flight is not a question", fresh,
         {with(row(1, PrintoutState::sending, 50), [](JournalPrintout& p) {
             p.claimant = "me";
             p.sending_at = at(70);
         })},
         ClaimDecision::send, ""},
        {"printed before beats may have", with(fresh, [](JournalPrintout& p) { p.uncertain_at = at(90); }),
         {printed(1, 50)}, ClaimDecision::send, "REPRINT"},
        {"it failed before: late", with(fresh, [](JournalPrintout& p) { p.attempts = 1; }), {}, ClaimDecision::send,
         "LATE"},
        {"a failover copy at the station's first failure", copy, {station}, ClaimDecision::send, "FOR"},
        {"a failover copy after the station failed twice", copy,
         {with(station, [](JournalPrintout& p) { p.attempts = 2; })}, ClaimDecision::send, "FOR LATE"},
        {"a failover copy made 60 s after the station's first failure",
         with(copy, [](JournalPrintout& p) { p.created = at(160); }), {station}, ClaimDecision::send, "FOR"},
        {"a failover copy made 61 s after it", with(copy, [](JournalPrintout& p) { p.created = at(161); }), {station},
         ClaimDecision::send, "FOR LATE"},
        {"a row of an older version carries its marks in its bytes",
         with(fresh, [](JournalPrintout& p) {
             // The copy printed at 51 would earn a plain row REPRINT; here it adds nothing, and
             // only the failed attempt still counts, as LATE.
             p.plain = false;
             p.attempts = 1;
         }),
         {printed(1, 50)}, ClaimDecision::send, "LATE"},
    };
    for (const Case& c : cases) {
        std::vector<JournalPrintout> paper = c.others;
        // The claimed row is itself among the copies of its paper, so the decision must cope with
        // meeting it there and not take it for another copy.
        paper.push_back(c.row);
        const ClaimDecision d = mb::decide_claim(c.row, paper, "me");
        EXPECT_EQ(d.kind, c.kind) << c.name;
        // Marks and times belong to a send; a settled claim puts nothing on paper, so only its
        // kind is compared.
        if (d.kind != ClaimDecision::send) continue;
        EXPECT_EQ(d.marks.text(), c.marks) << c.name;
        if (c.question_at) EXPECT_EQ(d.question_at, c.question_at) << c.name;
        // A failover copy is late since the station's first failure, any other row since its own
        // demand.
        if (d.marks.late) EXPECT_EQ(d.late_since, c.row.copy_of ? at(100) : c.row.demand_at) << c.name;
    }
}

}  // namespace
