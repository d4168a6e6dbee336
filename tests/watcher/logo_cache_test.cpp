// The vendor's logo is fetched once, printed from what is kept, and asked about in the background.
#include <gtest/gtest.h>

#include "bmp.hpp"
#include "postgrest_server.hpp"
#include "render/image.hpp"
#include "temp_dir.hpp"
#include "watcher/logo_cache.hpp"

using namespace std::chrono_literals;

namespace {

// Each test gets a server and a home directory of its own. Caches built from options() all keep
// their files under home/logos, so a second LogoCache made in the same test finds what the first
// one left, as after a restart.
class LogoCacheTest : public ::testing::Test {
protected:
    mbtest::PostgrestServer server;
    mbtest::TempDir home;
    const std::string path = "/files/logo.bmp";
    // The two bitmaps differ in width, so comparing pixels tells which of them a get returned.
    const std::string first = mbtest::bar_bmp(120, 30), second = mbtest::bar_bmp(60, 30);
    std::string address() const { return server.file_url(path); }

    void SetUp() override { server.serve_versioned_file(path, "image/bmp", first, "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT"); }
    // Ten minutes is longer than a test runs, so a cache that has fetched an address does not ask
    // about it again. With 0ms, each get of a kept logo is due for a question.
    mb::LogoCache::Options options(std::chrono::milliseconds revalidate = 10min) const {
        mb::LogoCache::Options o;
        o.dir = home / "logos";
        o.revalidate_after = revalidate;
        return o;
    }
};

TEST_F(LogoCacheTest, AKeptLogoIsNotFetchedAgainWithinTheCheckInterval) {
    mb::LogoCache cache(options());
    const mb::GrayImage a = cache.get(address());
    // The bitmap is 120 wide and comes out of the cache at 240: what get returns is the logo as
    // prepare_logo makes it, not the raw file.
    EXPECT_EQ(a.width, 240);
    EXPECT_EQ(a.pixels, mb::prepare_logo(first).pixels);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.get(address()).pixels, a.pixels);
    // Waiting first matters: a background request still under way would be missing from the count
    // below.
    ASSERT_TRUE(cache.wait_idle(5s));
    EXPECT_EQ(server.file_requests(path), 1u);
}

TEST_F(LogoCacheTest, AnUnchangedLogoIsRevalidatedWith304AndAChangedOneIsUsedFromTheNextBill) {
    mb::LogoCache cache(options(0ms));
    const auto old = cache.get(address()).pixels;
    EXPECT_EQ(cache.get(address()).pixels, old);  // printed at once; the question goes in the background
    ASSERT_TRUE(cache.wait_idle(5s));
    // One request is the first fetch, the other the background question, which the server answered
    // with 304.
    EXPECT_EQ(server.file_requests(path), 2u);
    EXPECT_EQ(server.file_not_modified(path), 1u);

    // The validators change along with the bytes. With the old ones the server could still answer
    // 304 and the new logo would never be fetched.
    server.serve_versioned_file(path, "image/bmp", second, "\"v2\"", "Wed, 16 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(cache.get(address()).pixels, old);  // the bill being printed keeps the kept logo
    ASSERT_TRUE(cache.wait_idle(5s));
    EXPECT_EQ(server.file_not_modified(path), 1u);
    EXPECT_EQ(cache.get(address()).pixels, mb::prepare_logo(second).pixels);
    EXPECT_TRUE(cache.take_warnings().empty());
}

TEST_F(LogoCacheTest, AFailingAddressKeepsTheLogoAndWarnsOnceUntilItAnswersAgain) {
    mb::LogoCache cache(options(0ms));
    const auto kept = cache.get(address()).pixels;
    server.serve_file(path, 500, "text/plain", "storage is down");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache.get(address()).pixels, kept);
        // Lets this round's question fail before the next get, so the single warning below stands
        // for repeated failures.
        ASSERT_TRUE(cache.wait_idle(5s));
    }
    const auto warnings = cache.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("HTTP 500"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("receipts print with the one kept"), std::string::npos) << warnings[0];

    // Answering again, then failing again, is news again.
    server.serve_versioned_file(path, "image/bmp", first, "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT");
    // The image is not looked at here; the get is made for the background request it starts, whose
    // success ends the run of failures.
    cache.get(address());
    ASSERT_TRUE(cache.wait_idle(5s));
    server.serve_file(path, 404, "text/plain", "gone");
    cache.get(address());
    ASSERT_TRUE(cache.wait_idle(5s));
    EXPECT_EQ(cache.take_warnings().size(), 1u);
}

TEST_F(LogoCacheTest, TheKeptLogoOutlivesARestartWithItsValidators) {
    {
        mb::LogoCache cache(options());
        cache.get(address());
    }
    const std::size_t fetched = server.file_requests(path);
    // A new cache asks once even though the ten minutes have not passed. The 304 shows that it
    // sent validators read from disk, since it shares no memory with the first.
    mb::LogoCache restarted(options());
    EXPECT_EQ(restarted.get(address()).pixels, mb::prepare_logo(first).pixels);
    ASSERT_TRUE(restarted.wait_idle(5s));
    // Asked once after the start, with the kept validators: unchanged, no body.
    EXPECT_EQ(server.file_requests(path), fetched + 1);
    EXPECT_EQ(server.file_not_modified(path), 1u);
}

#ifndef _WIN32
TEST_F(LogoCacheTest, KeptLogosAreTheUsersAlone) {
    std::filesystem::create_directories(home / "logos");
    // The directory exists beforehand with wider permissions, so this covers tightening an old
    // directory and not just creating a new one.
    std::filesystem::permissions(home / "logos", std::filesystem::perms(0755));
    mb::LogoCache cache(options());
    cache.get(address());
    const auto mode = [](const std::filesystem::path& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::all);
    };
    EXPECT_EQ(mode(home / "logos"), 0700u);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(home / "logos")) {
        ++files;
        EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    }
    // Without this the loop would pass on an empty directory.
    EXPECT_GT(files, 0);
}
#endif

// Signed storage links change with every bill: what is kept stays bounded, and the logo in use stays.
TEST_F(LogoCacheTest, ALogoAddressThatChangesEachTimeKeepsABoundedCache) {
    // 61 different addresses go through the cache, more than either limit below. Getting the plain
    // address after each new one keeps it the most recently used.
    mb::LogoCache cache(options());
    cache.get(address());
    for (int i = 0; i < 60; ++i) {
        cache.get(address() + "?token=" + std::to_string(i));
        cache.get(address());  // the one in use
    }
    ASSERT_TRUE(cache.wait_idle(5s));
    EXPECT_LE(cache.held(), 8u);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(home / "logos")) files += e.path().extension() == ".logo";
    EXPECT_LE(files, 32u);
    EXPECT_TRUE(std::filesystem::exists(mb::LogoCache::file_for(home / "logos", address()))) << "the one in use stays";
    // The 60 token addresses share this path, so 60 fetches plus the first one make 61.
    EXPECT_EQ(server.file_requests(path), 61u) << "the one in use was never fetched again";
}

TEST_F(LogoCacheTest, ADamagedCacheFileIsFetchedAgainAndReplaced) {
    {
        mb::LogoCache cache(options());
        cache.get(address());
    }
    const auto file = mb::LogoCache::file_for(home / "logos", address());
    const std::string whole = mbtest::read_file(file);
    // Each case breaks one thing. The replacement address is 15 characters like the one it
    // overwrites, so the length stays right and only the address is wrong.
    const std::pair<const char*, std::string> damage[] = {
        {"cut short", whole.substr(0, whole.size() - 100)},
        {"head garbled", "{not json\n" + whole.substr(whole.find('\n') + 1)},
        {"another address's", std::string(whole).replace(whole.find("/files/logo.bmp"), 15, "/files/other.bm")},
        {"empty", ""},
    };
    for (const auto& [name, bytes] : damage) {
        SCOPED_TRACE(name);
        mbtest::write_file(file, bytes);
        // The server's counters run on through all the cases, so each case compares with its own
        // starting values.
        const std::size_t before = server.file_requests(path), unchanged = server.file_not_modified(path);
        mb::LogoCache restarted(options());
        EXPECT_EQ(restarted.get(address()).pixels, mb::prepare_logo(first).pixels);
        ASSERT_TRUE(restarted.wait_idle(5s));
        EXPECT_EQ(server.file_requests(path), before + 1);
        EXPECT_EQ(server.file_not_modified(path), unchanged);  // a whole fetch, not a question
        // Equal to the byte, so anything in the file that varied from one fetch to the next, such
        // as a time, would fail here.
        EXPECT_EQ(mbtest::read_file(file), whole);
    }
}

}  // namespace
