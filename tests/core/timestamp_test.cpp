#include <gtest/gtest.h>

#include "core/timestamp.hpp"

namespace {

using namespace std::chrono;

TEST(Timestamp, ParsesWhatTheBackendSends) {
    auto a = mb::parse_iso8601("2026-12-15T10:00:00.123456+00:00");
    auto b = mb::parse_iso8601("2026-12-15T10:00:00.123456Z");
    auto c = mb::parse_iso8601("2026-12-15T11:30:00.123456+01:30");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->utc(), b->utc());
    EXPECT_EQ(a->utc(), c->utc());
    EXPECT_EQ(a->utc(), sys_days{2026y / 12 / 15} + 10h + microseconds(123456));
    EXPECT_EQ(*c->offset, 90min);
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
    for (const char* s : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-02-30", "2026-12-15T25:00:00",
                          "2026-12-15T10:00:00+", "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00 junk"})
        EXPECT_FALSE(mb::parse_iso8601(s)) << s;
}

}  // namespace
