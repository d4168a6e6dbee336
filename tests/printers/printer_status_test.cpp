// Asking a printer how it is: the status bytes, the question over each kind of connection, and the
// virtual printer that answers them.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "loopback_listener.hpp"
#include "printers/job_follower.hpp"
#include "printers/print_job.hpp"
#include "printers/printer_status.hpp"
#include "printers/printer_word.hpp"
#include "kept_paper.hpp"
#include "pty_pair.hpp"
#include "server.hpp"

using namespace std::chrono_literals;

namespace {

struct Bytes {
    std::uint8_t printer, offline_cause, paper;
    std::string text;
    bool needs_care;
};

// As a printer of this class answers DLE EOT 1, 2 and 4.
TEST(RealtimeStatus, BytesReadAsThePrinterMeansThem) {
    const std::vector<Bytes> cases = {
        {0x12, 0x12, 0x12, "ready", false},
        {0x16, 0x12, 0x12, "ready", false},  // drawer pin high: no concern of ours
        {0x12, 0x12, 0x1E, "paper near end", false},
        {0x1A, 0x32, 0x7E, "paper out", true},
        {0x1A, 0x32, 0x12, "paper out", true},  // only the offline cause tells of the paper end
        {0x1A, 0x16, 0x12, "cover open", true},
        {0x1A, 0x36, 0x7E, "paper out, cover open", true},
        {0x1A, 0x52, 0x12, "printer error", true},
        {0x1A, 0x12, 0x12, "offline", false},
    };
    for (const auto& c : cases) {
        const auto s = mb::parse_realtime_status(c.printer, c.offline_cause, c.paper);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->text(), c.text);
        EXPECT_EQ(s->needs_care(), c.needs_care) << c.text;
    }
    // A byte without the fixed bits is no answer to the question (an echo, noise, another reply).
    EXPECT_FALSE(mb::parse_realtime_status(0x00, 0x12, 0x12));
    EXPECT_FALSE(mb::parse_realtime_status(0x12, 0x10, 0x12));
    EXPECT_FALSE(mb::parse_realtime_status(0x12, 0x12, 0x93));
}

TEST(RealtimeStatus, RemedyNamesWhatToDo) {
    mb::PrinterStatus s;
    EXPECT_EQ(s.remedy(), "");
    s.paper_out = s.cover_open = true;
    EXPECT_EQ(s.remedy(), "load a new paper roll and close the cover");
}

std::unique_ptr<mb::Settings> network_printer(int port) {
    return std::make_unique<mb::Settings>(
        mb::Json{{"manual_kind", "Network"}, {"network_host", "127.0.0.1"}, {"network_port", port}});
}

// Each state the virtual printer can be put in, asked over TCP the way the dispatcher and the tab ask.
TEST(RealtimeStatus, VirtualPrinterAnswersFromItsState) {
    std::vector<std::string> jobs;
    vp::Server printer([&](std::string job) { jobs.push_back(std::move(job)); });
    const auto cfg = network_printer(printer.port());
    const std::vector<std::pair<vp::State, std::string>> cases = {{vp::State::ready, "ready"},
                                                                  {vp::State::paper_near_end, "paper near end"},
                                                                  {vp::State::paper_out, "paper out"},
                                                                  {vp::State::cover_open, "cover open"}};
    for (const auto& [state, text] : cases) {
        printer.set_state(state);
        const mb::StatusReport r = mb::manual_printer_status(*cfg);
        EXPECT_EQ(r.kind, mb::StatusReport::Kind::answered) << text;
        EXPECT_EQ(r.text(), text);
    }
    EXPECT_TRUE(jobs.empty()) << "a question alone is no job";
}

TEST(RealtimeStatus, QuestionsAheadOfAJobAreAnsweredAndNotPrinted) {
    std::string pending = std::string("\x10\x04\x01\x10\x04\x04", 6) + "\x1b@hello";
    bool job = false;
    const std::string answers = vp::answer_leading_questions(pending, vp::State::paper_out, job);
    EXPECT_EQ(answers, std::string("\x1a\x7e"));
    EXPECT_TRUE(job);
    EXPECT_EQ(pending, "\x1b@hello");
    // Half a question waits for the rest.
    std::string half("\x10\x04", 2);
    job = false;
    EXPECT_EQ(vp::answer_leading_questions(half, vp::State::ready, job), "");
    EXPECT_FALSE(job);
    EXPECT_EQ(half.size(), 2u);
}

TEST(RealtimeStatus, SilentUnreachableAndPrintSystemPrinters) {
    mbtest::JobListener silent;  // takes the bytes, never answers
    const auto t0 = std::chrono::steady_clock::now();
    const mb::StatusReport quiet = mb::manual_printer_status(*network_printer(silent.port()), 300ms);
    EXPECT_EQ(quiet.kind, mb::StatusReport::Kind::silent);
    EXPECT_EQ(quiet.text(), "no status answer");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the question is bounded";

    int port;
    { mbtest::Listener closed; port = closed.port(); }
    const mb::StatusReport gone = mb::manual_printer_status(*network_printer(port));
    EXPECT_EQ(gone.kind, mb::StatusReport::Kind::unreachable);
    EXPECT_EQ(gone.text(), "not reachable: Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    // The print system's printers are not asked directly: their queue speaks for them.
    mb::PrinterTable table{{"cups:Front", mb::DiscoveredPrinter("cups:Front", "Front", "cups")}};
    EXPECT_EQ(mb::direct_printer_status(table, *network_printer(silent.port()), "cups:Front").kind,
              mb::StatusReport::Kind::not_direct);
}

// A serial printer answers on the same line the job goes down.
TEST(RealtimeStatus, SerialPrinterAnswers) {
    // The second printer sends a stale byte ahead of its first answer, in the same read: the answer
    // is the byte that came last.
    for (const std::string& stray : {std::string(), std::string(1, '\0')}) {
        SCOPED_TRACE(stray.empty() ? "plain" : "stray byte first");
        mbtest::PtyPair pty;
        std::thread printer([&] {
            std::string pending;
            bool job = false;
            for (int asked = 0; asked < 3;) {
                pending += pty.read_master(3);
                if (pending.empty()) return;
                std::string a = vp::answer_leading_questions(pending, vp::State::cover_open, job);
                if (asked == 0) a = stray + a;
                asked += static_cast<int>(a.size() - (asked == 0 ? stray.size() : 0));
                (void)!::write(pty.master, a.data(), a.size());
            }
        });
        mb::Settings cfg;
        cfg.set("manual_kind", "Serial");
        cfg.set("serial_port", pty.path);
        cfg.set("serial_baudrate", 9600);
        const mb::StatusReport r = mb::manual_printer_status(cfg);
        printer.join();
        EXPECT_EQ(r.text(), "cover open");
    }
}

TEST(SpoolerStatus, FlagsInPlainWords) {
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> cases = {
        {0x0, 0x0, ""},
        {0x1, 0x0, "paused"},
        {0x80 | 0x10, 0x0, "offline, paper out"},
        {0x0, 0x400, "set to use the printer offline"},
        {0x80, 0x400, "offline"},
        {0x400000 | 0x2, 0x0, "door open, in error"},
        {0x4, 0x0, ""},  // pending deletion: nothing the operator can fix at the printer
    };
    for (const auto& [status, attributes, text] : cases)
        EXPECT_EQ(mb::spooler_status_problem(status, attributes).value_or(""), text) << status << "/" << attributes;
}

TEST(SpoolerStatus, AJobsStatusSaysWhatItsPrinterNeeds) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x0, ""},
        {0x10, ""},  // printing
        {0x08, ""},  // spooling
        {0x40, "paper out — load a new paper roll"},
        {0x20 | 0x02, "offline — check its power and cable; in error — check the printer"},
        {0x01, "paused — resume it under Printers & scanners"},
        {0x400, "needs attention — check the printer"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(mb::spooler_job_problem(status).value_or(""), text) << status;
}

}  // namespace

// A printout over TCP to the virtual printer in each of its profiles and states: asked before, confirmed
// after, and what reached its paper.
struct DeliverCase {
    const char* name;
    vp::Profile profile;
    vp::State state;
    std::size_t run_out_after;  // 0: the paper lasts
    mb::SendResult::Outcome outcome;
    const char* why;            // in the failure's words
    bool whole_on_paper, part_on_paper;
    std::size_t held_after;     // bytes it keeps to print once refilled
    int clears;
};

TEST(Deliver, ThePrintersWordDecidesWhatPrinted) {
    using O = mb::SendResult::Outcome;
    const std::string printout = std::string(2000, 'x') + "\nTOTAL\n\x1d\x56\x00";
    const std::vector<DeliverCase> cases = {
        {"confirms it", vp::Profile::answers_all, vp::State::ready, 0, O::printed, "", true, false, 0, 0},
        {"paper out before", vp::Profile::answers_all, vp::State::paper_out, 0, O::not_sent,
         "the printer reports paper out — load a new paper roll", false, false, 0, 0},
        {"cover open before", vp::Profile::answers_all, vp::State::cover_open, 0, O::not_sent,
         "the printer reports cover open — close the cover", false, false, 0, 0},
        {"paper out during, cleared", vp::Profile::answers_all, vp::State::ready, 1000, O::may_have_printed,
         "what it still held was cleared", false, true, 0, 1},
        {"paper out during, cannot clear", vp::Profile::status_only, vp::State::ready, 1000, O::may_have_printed,
         "it may still print it when someone sees to the printer", false, true, printout.size() - 1000, 0},
        {"status only, ready", vp::Profile::status_only, vp::State::ready, 0, O::printed, "", true, false, 0, 0},
        {"answers nothing", vp::Profile::silent, vp::State::paper_out, 0, O::printed, "", false, false, printout.size(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mb::forget_printer_words();
        mbtest::KeptPaper kept;
        vp::Server& printer = kept.printer;
        printer.set_profile(c.profile);
        printer.set_state(c.state);
        printer.run_out_after(c.run_out_after);
        const std::string who = "network 127.0.0.1:" + std::to_string(printer.port());
        const mb::SendResult r = mb::SendResult::of([&] {
            auto conn = mb::open_tcp("127.0.0.1", printer.port(), 2);
            mb::deliver(*conn, printout, who, {500ms, 1s});
        });
        EXPECT_EQ(r.outcome, c.outcome) << r.why;
        EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
        ASSERT_TRUE(printer.wait_idle(5s));  // it hands on what it printed as the line closes
        const std::vector<std::string> paper = kept.sheets();
        const bool whole = paper.size() == 1 && paper[0] == printout;
        const bool part = paper.size() == 1 && !whole && printout.rfind(paper[0], 0) == 0;
        EXPECT_EQ(whole, c.whole_on_paper) << paper.size();
        EXPECT_EQ(part, c.part_on_paper) << paper.size();
        EXPECT_EQ(printer.held_bytes(), c.held_after);
        EXPECT_EQ(printer.clears(), c.clears);
    }
}

// A printer that resets the line once it has the whole printout: one that confirmed it printed, printed
// it; one that cannot say may have.
TEST(Deliver, AResetAfterTheWholePrintoutMattersOnlyWhenThePrinterCannotSay) {
    const std::pair<vp::Profile, mb::SendResult::Outcome> cases[] = {
        {vp::Profile::answers_all, mb::SendResult::printed},
        {vp::Profile::silent, mb::SendResult::may_have_printed},
    };
    for (const auto& [profile, outcome] : cases) {
        SCOPED_TRACE(static_cast<int>(profile));
        mb::forget_printer_words();
        mbtest::KeptPaper kept;
        kept.printer.set_profile(profile);
        kept.printer.reset_after_job(true);
        const std::string who = "network 127.0.0.1:" + std::to_string(kept.printer.port());
        const mb::SendResult r = mb::SendResult::of([&] {
            auto conn = mb::open_tcp("127.0.0.1", kept.printer.port(), 2);
            mb::deliver(*conn, "ticket\n", who, {300ms, 1s});
        });
        EXPECT_EQ(r.outcome, outcome) << r.why;
        ASSERT_TRUE(kept.printer.wait_idle(5s));
        EXPECT_EQ(kept.sheets(), std::vector<std::string>{"ticket\n"});
    }
}

// A printer that stops in the middle of a printout (it restarts, printing what it had and losing the
// rest): the printout may have printed, whatever the printer can say, and nothing of it waits inside.
TEST(Deliver, APrinterThatStopsMidPrintoutMayHavePrintedIt) {
    const std::string printout = std::string(400000, 'x') + "\nTOTAL\n";
    for (const vp::Profile profile : {vp::Profile::answers_all, vp::Profile::silent}) {
        SCOPED_TRACE(static_cast<int>(profile));
        mb::forget_printer_words();
        mbtest::KeptPaper kept;
        kept.printer.set_profile(profile);
        kept.printer.stop_after(1000);
        const std::string who = "network 127.0.0.1:" + std::to_string(kept.printer.port());
        const mb::SendResult r = mb::SendResult::of([&] {
            auto conn = mb::open_tcp("127.0.0.1", kept.printer.port(), 2);
            mb::deliver(*conn, printout, who, {300ms, 1s});
        });
        EXPECT_EQ(r.outcome, mb::SendResult::may_have_printed) << r.why;
        ASSERT_TRUE(kept.printer.wait_idle(5s));
        EXPECT_EQ(kept.sheets(), std::vector<std::string>{printout.substr(0, 1000)});
        EXPECT_EQ(kept.printer.held_bytes(), 0u);
    }
}

// What a printer answers is learned at first contact: one that skips the process-ID request is asked
// for its paper sensor next, one that skips both is sent neither again, and costs no wait after.
TEST(Deliver, APrinterIsSentOnlyTheQuestionsItAnswers) {
    struct Learn {
        vp::Profile profile;
        std::vector<mb::Confirmation> after_each;
    };
    using C = mb::Confirmation;
    for (const Learn& l : {Learn{vp::Profile::answers_all, {C::process_id, C::process_id}},
                           Learn{vp::Profile::status_only, {C::transmit, C::none, C::none}}}) {
        mb::forget_printer_words();
        mbtest::KeptPaper kept;
        vp::Server& printer = kept.printer;
        printer.set_profile(l.profile);
        const std::string who = "network 127.0.0.1:" + std::to_string(printer.port());
        for (std::size_t i = 0; i < l.after_each.size(); ++i) {
            auto conn = mb::open_tcp("127.0.0.1", printer.port(), 2);
            const int asked = printer.confirm_requests();
            mb::deliver(*conn, "ticket\n", who, {500ms, 1s});
            EXPECT_EQ(mb::printer_word(who).confirm, l.after_each[i]) << i;
            // Once it is known to answer neither, a printout is asked nothing and waits for no answer.
            const bool known_silent = i > 0 && l.after_each[i - 1] == C::none;
            EXPECT_EQ(printer.confirm_requests() - asked, known_silent ? 0 : 1) << i;
        }
        ASSERT_TRUE(printer.wait_idle(5s));
        EXPECT_EQ(kept.sheets(), std::vector<std::string>(l.after_each.size(), "ticket\n"));
    }
}

// A print queue's own word, as CUPS gives it, in the operator's words: a printer that needs someone
// counts as down before a job goes to it.
TEST(PrintQueueState, ReasonsThatKeepItFromPrintingAreSaidPlainly) {
    struct Case {
        bool stopped;
        std::vector<std::string> reasons;
        std::optional<std::string> said;
    };
    const std::vector<Case> cases = {
        {false, {"none"}, std::nullopt},
        {false, {"media-low-report"}, std::nullopt},  // paper low still prints
        {false, {"media-empty-error"}, "paper out — load a new paper roll"},
        {false, {"media-needed"}, "paper out — load a new paper roll"},
        {false, {"cover-open-error", "door-open-warning"}, "cover open — close the cover"},
        {false, {"offline-report"}, "offline — check its power and cable"},
        {false, {"marker-supply-empty-error", "media-empty"},
         "out of ink or ribbon — replace it; paper out — load a new paper roll"},
        {true, {"paused"}, "stopped (Printer is off)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reasons));
        EXPECT_EQ(mb::print_queue_problem(c.stopped, c.reasons, "Printer is off"), c.said);
    }
}

namespace {

// A queue whose job never prints, its printer saying why in a sentence of its own.
struct StuckQueue : mb::PrintQueue {
    std::string message;
    std::chrono::steady_clock::time_point t{};
    std::optional<mb::QueueLook> look(const std::string&) override {
        mb::QueueLook q;
        q.message = message;
        return q;
    }
    int create(const std::string&) override { return 46; }
    void write(const std::string&, int, std::string_view) override {}
    mb::JobLook job(const std::string&, int) override { return {}; }
    bool cancel(const std::string&, int) override { return true; }
    std::chrono::steady_clock::time_point now() override { return t; }
    void pause(std::chrono::milliseconds d) override { t += d; }
    bool stopping() override { return false; }
};

// The queue's own words are a clause of the line, not a sentence in brackets inside it.
TEST(PrintQueueState, AJobThatDidNotPrintIsSaidInOneSentence) {
    const std::pair<std::string, std::string> cases[] = {
        {"The printer may not exist or is unavailable at this time.",
         "the print queue Kitchen did not print job 46 within 20 s: the printer may not exist or is unavailable at this "
         "time; the job was cancelled, so it cannot print later"},
        {"", "the print queue Kitchen did not print job 46 within 20 s; the job was cancelled, so it cannot print later"},
        {"USB printer offline", "the print queue Kitchen did not print job 46 within 20 s: USB printer offline; the job was "
                                "cancelled, so it cannot print later"},
    };
    for (const auto& [message, want] : cases) {
        StuckQueue q;
        q.message = message;
        try {
            mb::follow_print_job(q, "Kitchen", "x", std::chrono::seconds(20));
            ADD_FAILURE() << "printed";
        } catch (const mb::PrintFailure& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
    }
}

}  // namespace
