// The agent as a service runs it: the real program with --headless, its own home folder, signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "agent_process.hpp"
#include "core/settings.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using mbtest::Agent;

class Headless : public ::testing::Test {
protected:
    mbtest::TempDir home;
    mbtest::PostgrestServer server;
    void SetUp() override { server.load(mbtest::restaurant_tables()); }
    void seed(const std::string& id) {
        mb::Settings s;
        s.set("supabase_url", server.url());
        s.set("supabase_anon_key", server.apikey());
        s.set("storefront_id", id);
        s.set("poll_seconds", 1);
        mb::save_config(s, home / ".mealbrook_printer.json");
    }
};

TEST_F(Headless, ListensUntilASignalStopsItCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        seed("SF1");
        Agent agent(home.path().string(), {"--headless"});
        ASSERT_TRUE(agent.wait_for("🔄 Polling every 1s for new bills…")) << agent.output;
        EXPECT_NE(agent.output.find("✅ Connected to Mealbrook backend."), std::string::npos);
        EXPECT_NE(agent.output.find("🔄 Discovered "), std::string::npos);
        agent.signal(sig);
        EXPECT_TRUE(agent.wait_for("⏹  Stopped.")) << agent.output;
        EXPECT_EQ(agent.wait_exit(), 0);
        const std::string file = mbtest::read_file(home / ".mealbrook_printer.log");
        EXPECT_NE(file.find("⏹  Stopped."), std::string::npos);
    }
}

// Not configured: a status of its own, which a service manager is told not to restart on.
TEST_F(Headless, AMissingAgentIdEndsWithTheNotConfiguredStatus) {
    seed("  ");
    Agent agent(home.path().string(), {"--headless"});
    EXPECT_TRUE(agent.wait_for("❌ Missing Printer Agent ID.")) << agent.output;
    EXPECT_EQ(agent.wait_exit(), 3);
}

TEST_F(Headless, AWatcherThatEndsByItselfEndsTheProgram) {
    seed("NOPE");
    Agent agent(home.path().string(), {"--headless"});
    EXPECT_TRUE(agent.wait_for("❌ Printer Agent ID not found: NOPE")) << agent.output;
    EXPECT_EQ(agent.wait_exit(), 1);
}

// Two agents on one settings file would print every bill twice: the second says who listens and ends.
TEST_F(Headless, ASecondAgentOnTheSameSettingsEndsWithStatusOne) {
    seed("SF1");
    Agent first(home.path().string(), {"--headless"});
    ASSERT_TRUE(first.wait_for("🔄 Polling every 1s for new bills…")) << first.output;
    Agent second(home.path().string(), {"--headless"});
    EXPECT_TRUE(second.wait_for("❌ Another Mealbrook Printer Agent is already listening with these settings (process "))
        << second.output;
    EXPECT_EQ(second.wait_exit(), 1);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    Agent third(home.path().string(), {"--headless"});
    EXPECT_TRUE(third.wait_for("🔄 Polling every 1s for new bills…")) << "free once the first has stopped\n"
                                                                        << third.output;
}

TEST_F(Headless, AnUnknownOptionIsRefused) {
    Agent agent(home.path().string(), {"--bogus"});
    EXPECT_EQ(agent.wait_exit(), 2);
}

}  // namespace
