/*
 * Checks the activity log from message to storage: text is stamped and flattened to one line,
 * outside strings are shortened, and whole lines go to a file or through a queue. The text cases
 * are tables of input and expected output, so a new form needs just a row. The file cases work in
 * temporary folders and look at content, permission bits and a failed open. The queue case runs in
 * one thread and relies on the order of its puts and gets.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <regex>
#include <sstream>
#include <thread>

#include "core/activity_log.hpp"
#include "afternoon_clock.hpp"
#include "temp_dir.hpp"

namespace {

TEST(ActivityLine, HasTimeStampAndMessage) {
    std::string line = mb::activity_line("✅ Connected to Mealbrook backend.");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] ✅ Connected to Mealbrook backend\.)"))) << line;
    // Must exist before the next stamp is taken, since the hour is read under it. substr(1, 2)
    // skips the opening bracket and leaves the two hour digits.
    mbtest::AfternoonZone afternoon;
    EXPECT_TRUE(mbtest::AfternoonZone::is_afternoon_hour(mb::activity_line("x").substr(1, 2)))
        << "a 24-hour clock: " << mb::activity_line("x");
}

TEST(ActivityLine, AMessageIsOneLineWhateverItCarries) {
    struct Case {
        std::string message;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {"one", "one"},
             {"   ⚠ kept blanks", "   ⚠ kept blanks"},
             {"failed: boom\n[12:00:00] 🧾 Receipt → Kitchen XP80", "failed: boom⏎[12:00:00] 🧾 Receipt → Kitchen XP80"},
             {"", ""},
             {std::string(10000, 'x'), std::string(4000, 'x') + "…"},
         })
        EXPECT_EQ(mb::log_text(c.message), c.line) << c.message;
}

// A \r\n pair counts as one break and gives one mark. The bound counts characters, and the cut
// mark comes on top of it: four characters with a bound of 3 give three and the mark, while
// exactly three get none. The controls row passes its length, 15, because a plain literal would
// end at the NUL byte.
TEST(OutsideText, IsOneShortLineWhateverItHolds) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"plain", "Kitchen XP80", 300, "Kitchen XP80"},
        {"line breaks of every kind", "a\r\nb\nc\rd\u2028e\u0085f", 300, "a⏎b⏎c⏎d⏎e⏎f"},
        {"controls", std::string("tab\there\x07\x1b[2J\x7f\0", 15), 300, "tab?here??[2J??"},
        {"broken UTF-8", "caf\xc3", 300, "caf?"},
        {"cut on characters", "ẹẹẹẹ", 3, "ẹẹẹ…"},
        {"exactly the bound", "ẹẹẹ", 3, "ẹẹẹ"},
        {"huge", std::string(5u << 20, 'm'), 300, std::string(300, 'm') + "…"},
        {"marks kept", "Ọ̀fadà", 300, "Ọ̀fadà"},
    };
    for (const auto& c : cases) EXPECT_EQ(mb::outside_text(c.in, c.max), c.want) << c.name;
}

TEST(LogFile, TwoThreadsAppendWholeLines) {
    mbtest::TempDir dir;
    auto path = dir / "log.txt";
    const std::string a(3000, 'a'), b(3000, 'b');
    auto writer = [&](const std::string& s) {
        for (int i = 0; i < 300; ++i) mb::append_log_file(s, path);
    };
    std::thread t1(writer, a), t2(writer, b);
    t1.join();
    t2.join();
    std::istringstream in(mbtest::read_file(path));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // Each line is 3000 copies of one letter, so a torn or mixed write equals neither string;
        // the count of 2 x 300 below then rules out lost lines.
        ASSERT_TRUE(line == a || line == b);
        ++count;
    }
    EXPECT_EQ(count, 600);
}

#ifndef _WIN32
TEST(LogFile, IsTheUsersAlone) {
    mbtest::TempDir dir;
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        // A failed stat gives 0, which cannot equal 0600, so a log that was not created fails the
        // check.
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
    };
    mb::append_log_file("new", dir / "new.log");
    EXPECT_EQ(mode(dir / "new.log"), 0600u);
    // One an earlier version made readable by everyone is tightened at the next line.
    ASSERT_TRUE(mb::append_to_file(dir / "old.log", "old\n"));
    ::chmod((dir / "old.log").c_str(), 0644);
    mb::append_log_file("next", dir / "old.log");
    EXPECT_EQ(mode(dir / "old.log"), 0600u);
}
#endif

TEST(LogFile, UnwritableLocationIsIgnored) {
    mbtest::TempDir dir;
    EXPECT_NO_THROW(mb::append_log_file("[00:00:00] x", dir / "missing" / "log.txt"));
}

TEST(LogQueue, FifoAndTimedWait) {
    mb::LogQueue q;
    EXPECT_FALSE(q.try_get());
    EXPECT_FALSE(q.get_for(std::chrono::milliseconds(10)));
    q.put({"info", "one"});
    q.put({"warn", "two"});
    EXPECT_EQ(q.try_get()->line, "one");
    auto r = q.get_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->level, "warn");
    EXPECT_EQ(r->line, "two");
}

}  // namespace
