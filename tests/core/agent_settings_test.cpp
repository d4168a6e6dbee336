// What the code sees of a settings record: every form a person or an old version may have written.
#include <gtest/gtest.h>

#include "core/agent_settings.hpp"

namespace {

using mb::Json;
using namespace std::chrono_literals;

TEST(AgentSettings, DurationsAreClampedWhateverTheirForm) {
    struct Case {
        Json poll;
        std::chrono::seconds want;
        bool problem;
    } cases[] = {
        {Json(), 5s, false},
        {Json(7), 7s, false},
        {Json(" 12 "), 12s, false},
        {Json(3.7), 3s, false},
        // A whole number as text past any integer a wait can hold: the bound, said once.
        {Json("10000000000"), 86400s, true},
        {Json("99999999999999999999999"), 86400s, true},
        {Json(1e300), 86400s, true},
        {Json(-5), 5s, true},
        {Json("2.5"), 5s, true},
        {Json("soon"), 5s, true},
        {Json::array(), 5s, true},
    };
    for (const auto& c : cases) {
        const auto s = mb::read_agent_settings(Json{{"poll_seconds", c.poll}});
        EXPECT_EQ(s.poll, c.want) << c.poll.dump();
        EXPECT_EQ(!s.problems.empty(), c.problem) << c.poll.dump();
    }
    const auto s = mb::read_agent_settings(
        Json{{"retry_minutes", "1e12"}, {"catch_up_minutes", 1e308}, {"spool_timeout_seconds", "1e400"}});
    EXPECT_EQ(s.retry_limit, std::chrono::minutes(7 * 24 * 60));
    EXPECT_EQ(s.catch_up, std::chrono::minutes(7 * 24 * 60));
    EXPECT_EQ(s.spool_timeout, 20s) << "a number no double holds is no number";
}

TEST(AgentSettings, SwitchesFollowTheFilledRule) {
    struct Case {
        Json value;
        bool on;
    } cases[] = {{Json(), true}, {Json(true), true},     {Json(false), false}, {Json(0), false},
                 {Json(0.0), false}, {Json(""), false}, {Json(1), true},       {Json("no"), true}};
    for (const auto& c : cases) {
        const auto s = mb::read_agent_settings(Json{{"realtime", c.value}, {"failover_to_default", c.value}});
        EXPECT_EQ(s.realtime, c.on) << c.value.dump();
        EXPECT_EQ(s.failover_to_default, c.on) << c.value.dump();
    }
}

}  // namespace
