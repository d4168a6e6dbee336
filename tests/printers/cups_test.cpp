#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "cups_server.hpp"
#include "kept_paper.hpp"
#include "loopback_listener.hpp"
#include "printers/discovery.hpp"
#include "printers/print_job.hpp"
#include "printers/printer_status.hpp"
#include "printers/process.hpp"
#include "printers/transport.hpp"
#include "temp_dir.hpp"
#include "watcher/printer_worker.hpp"

namespace {

std::string receipt_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 31 + 7) & 0xFF));
    return s;
}

// One cupsd for the suite; each test adds its own queues.
class Cups : public ::testing::Test {
protected:
    static inline std::unique_ptr<mbtest::CupsServer> server;
    static void SetUpTestSuite() {
        server = std::make_unique<mbtest::CupsServer>(std::vector<std::string>{MB_VPSTATE_BACKEND});
    }
    static void TearDownTestSuite() { server.reset(); }

    mbtest::TempDir tmp;  // the print files land here, so the test sees every one
    void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    std::size_t leftover_files() const {
        std::size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.path().extension() == ".bin";
        return n;
    }
};

TEST_F(Cups, QueuesAreDiscoveredAndReceiveRawBytesUnchanged) {
    mbtest::Listener printer;
    server->add_queue("Kitchen_XP80", "socket://127.0.0.1:" + std::to_string(printer.port()));
    auto found = mb::discover_printers();
    auto it = std::find_if(found.begin(), found.end(), [](const auto& p) { return p.key == "cups:Kitchen_XP80"; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->name, "Kitchen_XP80");
    EXPECT_EQ(it->kind, "cups");

    const std::string data = receipt_bytes(100000);
    printer.read_all(20000);
    mb::send_raw_to_os_printer("Kitchen_XP80", data);
    EXPECT_EQ(leftover_files(), 0u);
    printer.join();
    EXPECT_TRUE(printer.received == data) << printer.received.size() << " of " << data.size() << " bytes";
}

// What the print system knows of a queue's printer, asked as the Printers tab and a send ask it: a
// running queue can print, a stopped one is said with what to do, and one that is not there says nothing.
TEST_F(Cups, AQueueSaysWhatItsPrinterNeeds) {
    mbtest::Listener printer;
    server->add_queue("Ready_80", "socket://127.0.0.1:" + std::to_string(printer.port()));
    server->add_queue("Off_80", "socket://127.0.0.1:" + std::to_string(printer.port()));
    ASSERT_EQ(mb::run_process({"cupsdisable", "-r", "Printer is off", "Off_80"}, false, std::chrono::seconds(20)).exit_status, 0);
    EXPECT_EQ(mb::os_queue_needs("Ready_80"), std::nullopt);
    EXPECT_EQ(mb::os_queue_needs("Off_80"),
              std::optional<std::string>("stopped (Printer is off); restart it with cupsenable Off_80 once the printer is back"));
    EXPECT_EQ(mb::os_queue_needs("No_Such_Queue"), std::nullopt);
}

// A queue whose backend says how its printer is (STATE: lines), as the project's vpstate does. Paper out
// before the job: nothing reaches the printer, the job is cancelled at once and the printer is down with
// what it needs, and no copy waits in the printer or the queue to come out once it is refilled. Paper
// running out during the job: the job is not taken as printed.
TEST_F(Cups, APrinterThatReportsItsStateThroughItsBackendDecidesWhatPrinted) {
    mbtest::KeptPaper kept;
    vp::Server& printer = kept.printer;
    const std::string queue = "State_80";
    server->add_queue(queue, "vpstate://127.0.0.1:" + std::to_string(printer.port()) + "/?confirm=1");
    auto send = [&](const std::string& data) {
        return mb::SendResult::of([&] { mb::print_os_job(queue, data, std::chrono::seconds(20)); });
    };
    const auto queued = [&] { return mb::run_process({"lpstat", "-o", queue}, false, std::chrono::seconds(10)).out; };

    printer.set_state(vp::State::paper_out);
    const mb::SendResult out = send("\x1b@first ticket\n");
    EXPECT_EQ(out.outcome, mb::SendResult::not_sent) << out.why;
    EXPECT_EQ(out.needs.rfind("paper out — load a new paper roll", 0), 0u) << out.needs;
    EXPECT_EQ(printer.held_bytes(), 0u);
    EXPECT_EQ(queued(), "") << "no job left in the queue to print later";
    // Until it is seen to, the queue itself says what its printer needs, and takes no job.
    EXPECT_EQ(mb::os_queue_needs(queue).value_or("").rfind("paper out — load a new paper roll", 0), 0u);
    EXPECT_EQ(send("\x1b@second ticket\n").outcome, mb::SendResult::not_sent);

    printer.set_state(vp::State::ready);
    ASSERT_EQ(mb::run_process({"cupsenable", queue}, false, std::chrono::seconds(20)).exit_status, 0);
    EXPECT_EQ(mb::os_queue_needs(queue), std::nullopt) << "refilled and restarted, it can print";
    const mb::SendResult fine = send("\x1b@third ticket\n");
    EXPECT_EQ(fine.outcome, mb::SendResult::printed) << fine.why;
    ASSERT_TRUE(printer.wait_idle(std::chrono::seconds(5)));
    const auto sheets = kept.sheets();
    ASSERT_EQ(sheets.size(), 1u) << "only what was sent while it could print";
    EXPECT_NE(sheets[0].find("third ticket"), std::string::npos);

    printer.run_out_after(200);
    const mb::SendResult cut = send("\x1b@" + std::string(2000, 'x') + "\n");
    EXPECT_EQ(cut.outcome, mb::SendResult::may_have_printed) << cut.why;
    EXPECT_EQ(cut.needs, "paper out — load a new paper roll") << cut.why;
    EXPECT_EQ(printer.held_bytes(), 0u) << "what the printer still held was cleared";
}

TEST_F(Cups, WorkerSendsToACupsKeyByItsQueueName) {
    mbtest::Listener printer;
    server->add_queue("Bar_58", "socket://127.0.0.1:" + std::to_string(printer.port()));
    auto worker = mb::PrinterWorker::create(std::make_shared<mb::Settings>(), std::make_shared<mb::LogQueue>(),
                                            {mb::DiscoveredPrinter("cups:Bar_58", "Bar_58", "cups")});
    printer.read_all(20000);
    worker->_send_bytes_to("cups:Bar_58", "\x1b@bar ticket\n");
    printer.join();
    EXPECT_EQ(printer.received, "\x1b@bar ticket\n");
}

TEST_F(Cups, UnknownQueueFailsWithTheSchedulersReasonAndLeavesNoFile) {
    try {
        mb::send_raw_to_os_printer("No_Such_Queue", "x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUPS did not take the job for No_Such_Queue: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(leftover_files(), 0u);
}

TEST_F(Cups, PrinterNamesNeverReachAShell) {
    const auto marker = tmp / "pwned";
    try {
        mb::send_raw_to_os_printer("x; touch " + marker.string(), "x");
    } catch (const std::runtime_error&) {
    }
    try {
        mb::send_raw_to_os_printer("$(touch " + marker.string() + ")", "x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A job the queue aborts (its printer hung up, and the queue gives up on such jobs) has ended: it fails at
// once, not after the time the agent gives a job to print.
TEST_F(Cups, AnAbortedJobFailsAtOnce) {
    int port = 0;
    const int listening = mbtest::listen_loopback(port, 4);
    std::atomic<bool> done{false};
    std::thread rude([&] {
        // Takes each connection and drops it unread.
        while (!done) {
            const int c = ::accept(listening, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    });
    server->add_queue("Abort_Q", "socket://127.0.0.1:" + std::to_string(port), {"-o", "printer-error-policy=abort-job"});
    const auto began = std::chrono::steady_clock::now();
    try {
        mb::send_raw_to_os_printer("Abort_Q", receipt_bytes(4 << 20), std::chrono::seconds(30));
        ADD_FAILURE() << "printed";
    } catch (const mb::PrintFailure& e) {
        EXPECT_FALSE(e.may_print);
        EXPECT_NE(std::string(e.what()).find("aborted job"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "it waited for the time-out";
    done = true;
    ::shutdown(listening, SHUT_RDWR);
    ::close(listening);
    rude.join();
}

// The scheduler stalls or dies while a job is followed. Back within the job's time, still knowing the job:
// the job is cancelled, so nothing can print later. Gone, or back without the job (its backend may live on
// and still print it): the failure says the queue may still print the job, and names it.
TEST_F(Cups, AJobWhoseQueueCannotBeAskedIsCancelledOrSaidToMayStillPrint) {
    enum class Fault { stalls, dies, dies_and_restarts };
    for (const Fault fault : {Fault::stalls, Fault::dies, Fault::dies_and_restarts}) {
        const char* name = fault == Fault::stalls ? "stalls" : fault == Fault::dies ? "dies" : "dies_and_restarts";
        SCOPED_TRACE(name);
        int nobody;
        {
            mbtest::Listener gone;
            nobody = gone.port();
        }
        const std::string queue = std::string("Lost_") + name;
        server->add_queue(queue, "socket://127.0.0.1:" + std::to_string(nobody));
        // The job is followed on a thread of its own: the scheduler is stopped and started from this one,
        // which outlives it (the scheduler goes with the thread that started it).
        std::optional<mb::PrintFailure> failure;
        const auto began = std::chrono::steady_clock::now();
        std::thread agent([&] {
            try {
                mb::send_raw_to_os_printer(queue, "\x1b@ticket\n", std::chrono::seconds(5));
            } catch (const mb::PrintFailure& e) {
                failure = e;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        if (fault == Fault::stalls) {
            server->pause();
            std::this_thread::sleep_for(std::chrono::seconds(6));  // past the job's time
            server->resume();
        } else {
            server->kill();
            if (fault == Fault::dies_and_restarts) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                server->start();
            }
        }
        agent.join();
        const auto took = std::chrono::steady_clock::now() - began;
        if (fault == Fault::dies) server->start();
        ASSERT_TRUE(failure) << "printed";
        const std::string what = failure->what();
        if (fault == Fault::stalls) {
            EXPECT_FALSE(failure->may_print) << what;
            EXPECT_NE(what.find("the job was cancelled, so it cannot print later"), std::string::npos) << what;
        } else {
            EXPECT_TRUE(failure->may_print) << what;
            EXPECT_NE(what.find("could not be asked about job"), std::string::npos) << what;
            EXPECT_NE(what.find("may still print job"), std::string::npos) << what;
            EXPECT_EQ(failure->job.rfind(queue + "#", 0), 0u) << failure->job;
            EXPECT_LT(took, std::chrono::seconds(12)) << "held past its time";
        }
    }
}

// A job the printer had taken the connection for (its bytes sent, the printer not done with it): cancelled
// at the end of its time, it may still be on paper, so the failure says it may have printed. A job that
// never reached its printer (held, or the printer not answering) is cancelled and cannot print.
TEST_F(Cups, AJobItsPrinterHadStartedOnMayHavePrintedThoughCancelled) {
    mbtest::Listener holds;  // takes the connection and the bytes, and never hangs up
    holds.accept_never_read();
    server->add_queue("Holds_Q", "socket://127.0.0.1:" + std::to_string(holds.port()));
    try {
        mb::send_raw_to_os_printer("Holds_Q", "\x1b@ticket\n", std::chrono::seconds(3));
        ADD_FAILURE() << "printed";
    } catch (const mb::PrintFailure& e) {
        EXPECT_TRUE(e.may_print) << e.what();
        EXPECT_NE(std::string(e.what()).find("the job was cancelled, but the printer had started on it, so it may have printed"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(e.job.rfind("Holds_Q#", 0), 0u) << e.job;
        // Asked again after a restart, the queue says cancelled: no word on the paper.
        EXPECT_EQ(mb::settle_os_job(e.job), std::nullopt);
    }
}

#ifdef MB_SPOOLER_PROBE
// The Windows spooler code, cross-compiled, under Wine: Wine maps the CUPS queues into its spooler.
TEST_F(Cups, WindowsSpoolerUnderWine) {
    mbtest::Listener printer;
    server->add_queue("Wine_Receipt", "socket://127.0.0.1:" + std::to_string(printer.port()));
    const std::string data = receipt_bytes(5000);
    const auto job = tmp / "job.dat";
    mbtest::write_file(job, data);
    ::setenv("WINEPREFIX", MB_WINE_PREFIX, 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::unsetenv("DISPLAY");
    // Fonts in the system's font folder: the one Windows ships for Latin first, then any other.
    const auto fonts = std::filesystem::path(MB_WINE_PREFIX) / "drive_c/windows/Fonts";
    std::filesystem::create_directories(fonts);
    for (const char* name : {"zz_other.ttf", "arial.ttf"})
        std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts / name,
                                   std::filesystem::copy_options::overwrite_existing);
    printer.read_all(60000);
    auto r = mb::run_process({"/usr/lib/wine/wine64", MB_SPOOLER_PROBE, "Wine_Receipt", "Z:" + job.string()}, true,
                             std::chrono::minutes(3));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("printer: Wine_Receipt"), std::string::npos) << r.out;
    const auto first_font = r.out.find("font: "), arial = r.out.find("arial.ttf"), other = r.out.find("zz_other.ttf");
    EXPECT_TRUE(first_font != std::string::npos && arial != std::string::npos && other != std::string::npos &&
                first_font < arial && arial < other && r.out.find('\n', first_font) > arial)
        << r.out;
    // The printer's state is readable, and a running queue has nothing to report.
    unsigned status = 0, attributes = 0;
    const auto at = r.out.find("status: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "status: %u attributes: %u", &status, &attributes), 2) << r.out;
    EXPECT_FALSE(mb::spooler_status_problem(status, attributes)) << r.out;
    printer.join();
    EXPECT_TRUE(printer.received == data) << printer.received.size() << " of " << data.size() << " bytes";
}
#endif

}  // namespace
