// The print journal on disk: what it keeps across a reopen, what it makes of a damaged file, and the lock
// that lets one listener at a time use it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/file_lock.hpp"
#include "temp_dir.hpp"
#include "watcher/journal.hpp"

namespace {

using namespace std::chrono_literals;
using mb::BillState;
using mb::Journal;
using mb::PrintoutState;
using mb::UtcTime;

UtcTime at(int seconds) { return UtcTime(std::chrono::seconds(1'800'000'000 + seconds)); }

mb::JournalPrintout printout(const std::string& order, const std::string& what, const std::string& key) {
    mb::JournalPrintout p;
    p.order_id = order;
    p.stamp = "2026-12-16T12:00:00Z";
    p.what = what;
    p.station = key;
    p.printer_key = key;
    p.bytes = std::string("\x1b@ticket\0with a nul", 19);
    return p;
}

TEST(Journal, BillsAndTheirTriesOutliveAReopen) {
    mbtest::TempDir dir;
    const auto path = dir / "j.db";
    {
        auto o = Journal::open(path);
        EXPECT_TRUE(o.created);
        Journal& j = *o.journal;
        j.bill_pending("O2", "s2", at(20));
        j.bill_pending("O1", "s1", at(10));
        j.bill_retry("O1", "HTTP 503", at(11), at(16));
        j.bill_retry("O1", "HTTP 503", at(16), at(31));
        j.bill_handled("O3", "s3", at(30));
        j.set_mark(at(30));
        j.bill_pending("O4", "s4", at(40));
        j.bill_given_up("O4", "HTTP 500");
    }
    auto o = Journal::open(path);
    EXPECT_FALSE(o.created);
    EXPECT_TRUE(o.damaged_as.empty());
    Journal& j = *o.journal;
    const auto pending = j.pending_bills();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].order_id, "O1") << "oldest stamp first";
    EXPECT_EQ(pending[0].tries, 2);
    EXPECT_EQ(pending[0].first_failure, at(11));
    EXPECT_EQ(pending[0].next_try, at(31));
    EXPECT_EQ(pending[0].last_error, "HTTP 503");
    EXPECT_EQ(pending[1].order_id, "O2");
    EXPECT_TRUE(j.done("O3", "s3"));
    EXPECT_TRUE(j.done("O4", "s4")) << "given up counts as done for that stamp";
    EXPECT_FALSE(j.done("O3", "s3-sent-again"));
    EXPECT_EQ(j.mark(), at(30));

    // The same stamp again keeps its tries; a bill sent again starts over.
    j.bill_pending("O1", "s1", at(10));
    EXPECT_EQ(j.bill("O1")->tries, 2);
    j.bill_pending("O1", "s1-again", at(50));
    EXPECT_EQ(j.bill("O1")->tries, 0);
    EXPECT_FALSE(j.bill("O1")->first_failure);
    j.set_mark(at(5));
    EXPECT_EQ(j.mark(), at(30)) << "the mark never goes back";
}

TEST(Journal, APrintoutReachedPaperOnlyWhenItWasPrinted) {
    mbtest::TempDir dir;
    auto o = Journal::open(dir / "j.db");
    Journal& j = *o.journal;
    const auto receipt = j.add_printout(printout("O1", "receipt", "cups:Counter"));
    const auto kitchen = j.add_printout(printout("O1", "ticket", "cups:Kitchen"));
    const auto bar = j.add_printout(printout("O1", "ticket", "cups:Bar"));
    j.printout_sending(receipt, at(1));
    j.printout_printed(receipt, at(2));
    j.printout_sending(kitchen, at(3));
    j.printout_failed(kitchen, "Connection refused");
    j.printout_sending(bar, at(4));  // and then the power went

    struct Case {
        std::string what, key;
        std::optional<UtcTime> first;
    } cases[] = {
        {"receipt", "cups:Counter", at(2)},
        {"receipt", "cups:Elsewhere", at(2)},  // one receipt, whatever printer it went to
        {"ticket", "cups:Kitchen", std::nullopt},  // failed: never reached paper
        {"ticket", "cups:Bar", std::nullopt},      // cut off: not known to have
        {"ticket", "cups:Counter", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(j.first_printed("O1", c.what, c.key), c.first) << c.what << " " << c.key;
    EXPECT_FALSE(j.first_printed("O2", "receipt", "cups:Counter"));

    const auto cut_off = j.printouts(PrintoutState::sending);
    ASSERT_EQ(cut_off.size(), 1u);
    EXPECT_EQ(cut_off[0].printer_key, "cups:Bar");
    EXPECT_EQ(cut_off[0].bytes, printout("O1", "ticket", "").bytes) << "bytes kept exactly, NUL included";
    EXPECT_EQ(cut_off[0].attempts, 1);
    EXPECT_EQ(j.printouts(PrintoutState::failed).at(0).last_error, "Connection refused");
    EXPECT_EQ(j.printouts_of("O1").size(), 3u);
}

TEST(Journal, OldEntriesAreForgottenButNotPendingOnes) {
    mbtest::TempDir dir;
    auto o = Journal::open(dir / "j.db");
    Journal& j = *o.journal;
    j.bill_pending("O1", "s1", at(1));
    j.bill_handled("O2", "s2", at(2));
    j.add_printout(printout("O2", "receipt", "k"));
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    j.forget_older_than(now + 48h, 24h);
    EXPECT_TRUE(j.bill("O1")) << "a pending bill is never forgotten";
    EXPECT_FALSE(j.bill("O2"));
    EXPECT_EQ(j.printouts_of("O2").size(), 1u) << "a printout not yet out is kept";
}

// A file that is no journal, or a journal cut short, is kept aside and a new one started.
TEST(Journal, ADamagedFileIsKeptAsideAndANewJournalStarted) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
    } cases[] = {
        {"not a database", [](const auto& p) { mbtest::write_file(p, std::string(4096, 'x')); }},
        {"cut short",
         [](const auto& p) {
             {
                 auto o = Journal::open(p);
                 for (int i = 0; i < 400; ++i) o.journal->bill_handled("O" + std::to_string(i), std::string(200, 's'), at(i));
             }
             std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
         }},
    };
    for (const auto& c : cases) {
        mbtest::TempDir dir;
        const auto path = dir / "j.db";
        c.damage(path);
        auto o = Journal::open(path);
        ASSERT_FALSE(o.damaged_as.empty()) << c.name;
        EXPECT_FALSE(o.damage.empty()) << c.name;
        EXPECT_TRUE(std::filesystem::exists(o.damaged_as)) << c.name;
        EXPECT_TRUE(o.journal->pending_bills().empty()) << c.name;
        o.journal->bill_pending("N1", "s", at(1));
        EXPECT_EQ(o.journal->pending_bills().size(), 1u) << c.name << ": the new journal works";
    }
}

// One holder at a time, in this process or another; the lock goes with the process that held it.
TEST(FileLock, OneHolderAtATimeAndTheOsLetsGoWhenItDies) {
    mbtest::TempDir dir;
    const auto path = dir / "j.db.lock";
    long holder = -1;
    {
        auto mine = mb::FileLock::try_lock(path, holder);
        ASSERT_TRUE(mine);
        EXPECT_FALSE(mb::FileLock::try_lock(path, holder)) << "a second holder in the same process";
        EXPECT_EQ(holder, static_cast<long>(::getpid()));
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long h = 0;
        auto lock = mb::FileLock::try_lock(path, h);
        const char ok = lock ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    EXPECT_FALSE(mb::FileLock::try_lock(path, holder));
    EXPECT_EQ(holder, static_cast<long>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(mb::FileLock::try_lock(path, holder)) << "free once its holder is gone";
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
