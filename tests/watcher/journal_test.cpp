// The print journal on disk: what it keeps across a reopen, what it makes of a damaged file, and the lock
// that lets one listener at a time use it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/file_lock.hpp"
#include "temp_dir.hpp"
#include "watcher/journal.hpp"
#include "watcher/printout_life.hpp"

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
        j.bill_pending("O2", "s2", at(20), at(20));
        j.bill_pending("O1", "s1", at(10), at(12));
        j.bill_retry("O1", "HTTP 503", at(11), at(16));
        j.bill_retry("O1", "HTTP 503", at(16), at(31));
        j.bill_handled("O3", "s3", at(30), at(30));
        j.set_mark(at(30));
        j.bill_pending("O4", "s4", at(40), at(40));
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
    EXPECT_EQ(pending[0].taken_on, at(12));
    EXPECT_EQ(pending[1].order_id, "O2");
    EXPECT_TRUE(j.done("O3", "s3"));
    EXPECT_TRUE(j.done("O4", "s4")) << "given up counts as done for that stamp";
    EXPECT_FALSE(j.done("O3", "s3-sent-again"));
    EXPECT_EQ(j.mark(), at(30));

    // The same stamp again keeps its tries and when it was taken on; a bill sent again starts over.
    j.bill_pending("O1", "s1", at(10), at(60));
    EXPECT_EQ(j.bill("O1")->tries, 2);
    EXPECT_EQ(j.bill("O1")->taken_on, at(12));
    j.bill_pending("O1", "s1-again", at(50), at(61));
    EXPECT_EQ(j.bill("O1")->tries, 0);
    EXPECT_FALSE(j.bill("O1")->first_failure);
    EXPECT_EQ(j.bill("O1")->taken_on, at(61));
    j.set_mark(at(5));
    EXPECT_EQ(j.mark(), at(30)) << "the mark never goes back";
}

// A claim moves a row to sending only from the state it was read in: of two connections (two threads,
// two processes) that read the same row, one sends it.
#ifndef _WIN32
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Journal, ItsFilesAreTheUsersAlone) {
    mbtest::TempDir dir;
    const auto path = dir / "j.db";
    {
        auto o = Journal::open(path);
        o.journal->bill_pending("O1", "s1", at(10), at(10));
        EXPECT_EQ(mode_of(path), 0600u);
        ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
        EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
        EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
    }
    // Made by an earlier version under the usual umask: tightened at the next open.
    ::chmod(path.c_str(), 0644);
    auto o = Journal::open(path);
    o.journal->bill_pending("O2", "s2", at(20), at(20));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);

    // A journal in memory is no file at all.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    { auto m = Journal::open(":memory:"); }
    EXPECT_FALSE(std::filesystem::exists(dir / ":memory:"));
    std::filesystem::current_path(cwd);
}
#endif

TEST(Journal, AClaimIsACompareAndSetSoOneClaimantSendsARow) {
    mbtest::TempDir dir;
    auto o = Journal::open(dir / "j.db");
    auto other = Journal::attach(dir / "j.db");
    Journal& j = *o.journal;
    auto p = printout("O1", "ticket", "cups:Kitchen");
    p.slot = "ticket:cups:Kitchen";
    p.plain = true;
    p.id = j.insert_printout(p);
    const auto read_here = *j.printout(p.id);
    const auto read_there = *other->printout(p.id);
    EXPECT_TRUE(j.claim(read_here, "1:a", at(1), "", false));
    EXPECT_FALSE(other->claim(read_there, "2:b", at(1), "", false)) << "the loser of the race sends nothing";
    EXPECT_EQ(j.printout(p.id)->claimant, "1:a");
    EXPECT_EQ(j.printout(p.id)->bytes, p.bytes) << "bytes kept exactly, NUL included";

    // Waiting for a try at 12:00; another process asked Retry now meanwhile: the row as first read is stale.
    j.failed(p.id, "Connection refused", at(100), at(2));
    const auto waiting = *j.printout(p.id);
    EXPECT_EQ(mb::life_of(waiting), mb::Life::waiting);
    other->retry_now({p.id}, at(3));
    EXPECT_FALSE(j.claim(waiting, "1:a", at(4), "", false));
    const auto asked = *j.printout(p.id);
    EXPECT_TRUE(asked.retry_asked);
    EXPECT_TRUE(j.claim(asked, "1:a", at(4), "LATE", false));
    EXPECT_FALSE(j.printout(p.id)->retry_asked);
    EXPECT_EQ(j.printout(p.id)->attempts, 2);

    // A copy that reached paper settles it: it can no longer be claimed.
    j.failed(p.id, "Connection refused", at(100), at(5));
    j.settle(p.id, 99);
    EXPECT_FALSE(j.claim(*j.printout(p.id), "1:a", at(6), "", false));
    EXPECT_TRUE(j.queue_for("cups:Kitchen").empty());
}

// The daily tidy-up: old bytes go first, old rows later; nothing that still waits or is unfinished.
TEST(Journal, TheDailyTidyUpKeepsWhatStillWaits) {
    mbtest::TempDir dir;
    auto o = Journal::open(dir / "j.db");
    Journal& j = *o.journal;
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto add = [&](const std::string& order, mb::PrintoutState state, std::chrono::hours age,
                   std::optional<UtcTime> next_try = std::nullopt) {
        auto p = printout(order, "receipt", "k");
        p.slot = "receipt";
        p.state = state;
        p.created = now - age;
        p.next_try = next_try;
        return j.insert_printout(p);
    };
    struct Case {
        const char* name;
        std::int64_t id;
        bool kept, bytes_kept;
    };
    const std::vector<Case> cases = {
        {"printed yesterday", add("P1", PrintoutState::printed, 24h), true, true},
        {"printed 20 days ago", add("P2", PrintoutState::printed, 24h * 20), true, false},
        {"printed 40 days ago", add("P3", PrintoutState::printed, 24h * 40), false, false},
        {"failed for good 40 days ago", add("P4", PrintoutState::failed, 24h * 40), false, false},
        {"waiting, 40 days old", add("P5", PrintoutState::failed, 24h * 40, now + 1h), true, true},
        {"not sent yet, 40 days old", add("P6", PrintoutState::pending, 24h * 40), true, true},
        {"sending, 40 days old", add("P7", PrintoutState::sending, 24h * 40), true, true},
    };
    j.bill_pending("B1", "s1", now - 24h * 40, now - 24h * 40);
    j.bill_handled("B2", "s2", now - 24h * 40, now - 24h * 40);
    j.bill_handled("B3", "s3", now - 24h, now - 24h);
    j.prune(now, 24h * 14, 24h * 30);
    for (const auto& c : cases) {
        const auto p = j.printout(c.id);
        EXPECT_EQ(p.has_value(), c.kept) << c.name;
        if (p) EXPECT_EQ(!p->bytes.empty(), c.bytes_kept) << c.name;
    }
    EXPECT_TRUE(j.bill("B1")) << "a pending bill is never forgotten";
    EXPECT_FALSE(j.bill("B2"));
    EXPECT_TRUE(j.bill("B3"));
}

// A copy that settles its slot leaves a row that printed as it was: printed, at its time.
TEST(Journal, SettlingARowThatPrintedKeepsItPrinted) {
    mbtest::TempDir dir;
    auto o = Journal::open(dir / "j.db");
    Journal& j = *o.journal;
    auto p = printout("O1", "ticket", "k");
    p.slot = "ticket:M1";
    p.state = PrintoutState::printed;
    p.printed_at = at(5);
    const std::int64_t printed = j.insert_printout(p);
    p.state = PrintoutState::pending;
    p.printed_at.reset();
    const std::int64_t waiting = j.insert_printout(p);
    j.settle(printed, waiting);
    j.settle(waiting, printed);
    EXPECT_EQ(j.printout(printed)->state, PrintoutState::printed);
    EXPECT_EQ(j.printout(printed)->printed_at, at(5));
    EXPECT_EQ(mb::life_of(*j.printout(waiting)), mb::Life::settled);
}

// This computer's clock a month ahead for a day: the tidy-up counts from the newest bill's own stamp (the
// backend's clock), so yesterday's bills and printouts stay, and so does their promise not to print again.
TEST(Journal, TheTidyUpDoesNotTrustAClockThatRunsAhead) {
    mbtest::TempDir dir;
    auto o = Journal::open(dir / "j.db");
    Journal& j = *o.journal;
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto p = printout("O1", "receipt", "k");
    p.slot = "receipt";
    p.state = PrintoutState::printed;
    p.created = now - 24h;
    const std::int64_t id = j.insert_printout(p);
    j.bill_handled("O1", "s1", now - 24h, now - 24h);
    j.prune(now + 24h * 31, 24h * 14, 24h * 30);
    EXPECT_TRUE(j.bill("O1"));
    ASSERT_TRUE(j.printout(id));
    EXPECT_FALSE(j.printout(id)->bytes.empty());

    // Only a reprint's row, of a bill the listener never took on: its bill's stamp counts all the same.
    mbtest::TempDir other;
    auto o2 = Journal::open(other / "j.db");
    p.stamp_utc = now - 24h;
    p.asked = true;
    const std::int64_t reprint = o2.journal->insert_printout(p);
    o2.journal->prune(now + 24h * 31, 24h * 14, 24h * 30);
    EXPECT_TRUE(o2.journal->printout(reprint));
}

// A journal of the version before: its rows gain their slots, and a waiting ticket that a later copy
// printed stops waiting, so nothing it promised is printed twice after the upgrade.
TEST(Journal, AnOlderJournalIsReadWithItsPromises) {
    mbtest::TempDir dir;
    const auto path = dir / "j.db";
    std::filesystem::copy_file(MB_WATCHER_DATA "/journal_v7.db", path);
    auto o = Journal::open(path);
    ASSERT_TRUE(o.damaged_as.empty()) << o.damage;
    Journal& j = *o.journal;
    EXPECT_TRUE(j.mark());
    std::map<std::string, int> slots;
    for (const auto& p : j.printouts_of("A1")) ++slots[p.slot];
    EXPECT_EQ(slots, (std::map<std::string, int>{{"receipt", 1}, {"ticket:cups:Kitchen", 2}, {"ticket:cups:Bar", 2}}))
        << "the failover copy belongs to the kitchen's slot";
    const auto bar = j.queue_for("cups:Bar");
    ASSERT_EQ(bar.size(), 1u) << "A1's bar ticket printed since; A2's still waits";
    EXPECT_EQ(bar[0].order_id, "A2");
    EXPECT_EQ(j.problem_count(), 1);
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
                 for (int i = 0; i < 400; ++i)
                     o.journal->bill_handled("O" + std::to_string(i), std::string(200, 's'), at(i), at(i));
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
        EXPECT_EQ(o.damage.find('\n'), std::string::npos) << c.name << ": one line, for one activity line";
        EXPECT_TRUE(std::filesystem::exists(o.damaged_as)) << c.name;
        EXPECT_TRUE(o.journal->pending_bills().empty()) << c.name;
        o.journal->bill_pending("N1", "s", at(1), at(1));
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
