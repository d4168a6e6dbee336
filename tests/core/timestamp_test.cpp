/*
 * Checks the parsing of ISO 8601 text into an optional stamp. Stamps written with different
 * offsets must give the same utc(), while offset keeps what the text said. A stamp without an
 * offset is taken as UTC, and malformed text gives an empty result.
 */
#include <gtest/gtest.h>

#include "core/timestamp.hpp"

namespace {

using namespace std::chrono;

TEST(Timestamp, ParsesWhatTheBackendSends) {
    auto a = mb::parse_iso8601("2026-12-15T10:00:00.123456+00:00");
    auto b = mb::parse_iso8601("2026-12-15T10:00:00.123456Z");
    // 11:30 at +01:30 is 90 minutes ahead of UTC, so it is 10:00 UTC like the two above.
    auto c = mb::parse_iso8601("2026-12-15T11:30:00.123456+01:30");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->utc(), b->utc());
    EXPECT_EQ(a->utc(), c->utc());
    EXPECT_EQ(a->utc(), sys_days{2026y / 12 / 15} + 10h + microseconds(123456));
    EXPECT_EQ(*c->offset, 90min);
}

TEST(Timestamp, EveryOffsetFormAndBothFormsNameTheSameInstant) {
    // 2026-12-15 22:09:51.05027 UTC, as PostgreSQL, PostgREST and other writers put it.
    const auto instant = sys_days{2026y / 12 / 15} + 22h + 9min + 51s + microseconds(50270);
    struct Case {
        const char* text;
        seconds offset;
    };
    // The instant is local time minus offset: 16:39:51 at -05:30 is 22:09:51. The sign covers the
    // minutes too, so -0530 means -330 minutes, not -270.
    for (const auto& c : std::vector<Case>{{"2026-12-15 23:09:51.05027+01", 1h},
                                           {"2026-12-15 22:09:51.05027+00", 0s},
                                           {"2026-12-15T23:09:51.05027+0100", 1h},
                                           {"2026-12-15T23:09:51.05027+01:00", 1h},
                                           {"2026-12-15T17:09:51.05027-05", -5h},
                                           {"2026-12-15T16:39:51.05027-05:30", -5h - 30min},
                                           {"2026-12-15T16:39:51.05027-0530", -5h - 30min},
                                           {"2026-12-15t22:09:51.05027z", 0s},
                                           {"20261215T230951.05027+0100", 1h},
                                           {"20261215T220951.05027Z", 0s}}) {
        auto t = mb::parse_iso8601(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->utc(), instant) << c.text;
        // Compares the optional itself, so a missing offset fails even where 0s is expected.
        EXPECT_EQ(t->offset, c.offset) << c.text;
    }
}

TEST(Timestamp, NaiveStampHasNoOffset) {
    auto t = mb::parse_iso8601("2026-12-15 10:00:00");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->offset);
    EXPECT_EQ(t->utc(), sys_days{2026y / 12 / 15} + 10h);
    auto d = mb::parse_iso8601("2026-12-15");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->utc(), sys_days{2026y / 12 / 15});
}

TEST(Timestamp, RejectsNonsense) {
    // February 30 shows that the day is checked against its month. Mixing the compact and the
    // separated form in one stamp is refused too.
    for (const char* s : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-02-30", "2026-12-15T25:00:00",
                          "2026-12-15T10:00:00+", "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00 junk",
                          "2026-12-15T10:00:00+1", "2026-12-15T10:00:00+01:0", "2026-1215T10:00:00Z",
                          "20261215T10:00:00Z", "2026-12-15T1000+01:00x"})
        EXPECT_FALSE(mb::parse_iso8601(s)) << s;
}

}  // namespace
