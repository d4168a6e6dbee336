// The real program with its window (Qt's offscreen platform): how it starts and how it ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_process.hpp"
#include "core/settings.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using mbtest::Agent;

class WindowProgram : public ::testing::Test {
protected:
    mbtest::TempDir home;
    mbtest::PostgrestServer server;
    std::filesystem::path log() const { return home / ".mealbrook_printer.log"; }
    void SetUp() override {
        server.load(mbtest::restaurant_tables());
        mb::Settings s;
        s.set("supabase_url", server.url());
        s.set("supabase_anon_key", server.apikey());
        s.set("storefront_id", "SF1");
        s.set("poll_seconds", 1);
        mb::save_config(s, home / ".mealbrook_printer.json");
    }
};

TEST_F(WindowProgram, WithoutADisplayItSaysHowToRunAndEndsWithOne) {
    Agent agent(home.path().string(), {});
    EXPECT_EQ(agent.wait_exit(), 1);
    agent.wait_for("never");
    EXPECT_NE(agent.output.find("Fatal error: no display"), std::string::npos) << agent.output;
    EXPECT_NE(agent.output.find("--headless"), std::string::npos) << agent.output;
}

// A stop signal closes the window the way the operator would: the watcher finishes, says so, and the
// program ends with 0 rather than being killed mid-order.
TEST_F(WindowProgram, AStopSignalClosesTheWindowAndStopsTheWatcher) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        std::filesystem::remove(log());
        Agent agent(home.path().string(), {"--listen"}, {"QT_QPA_PLATFORM=offscreen"});
        ASSERT_TRUE(mbtest::wait_for_file_text(log(), "🔄 Polling every 1s for new bills…")) << mbtest::read_file(log());
        agent.signal(sig);
        EXPECT_EQ(agent.exit_within(20s), 0);
        EXPECT_NE(mbtest::read_file(log()).find("⏹  Stopped."), std::string::npos) << mbtest::read_file(log());
    }
}

// Closing does not wait for an action still in flight (here the printer scan, stuck in lpstat).
TEST_F(WindowProgram, ClosingDoesNotWaitForAnActionInFlight) {
    const auto bin = home / "bin";
    std::filesystem::create_directory(bin);
    mbtest::write_file(bin / "lpstat", "#!/bin/sh\ntouch \"$HOME/scanning\"\nexec sleep 30\n");
    std::filesystem::permissions(bin / "lpstat", std::filesystem::perms::owner_all);
    Agent agent(home.path().string(), {}, {"QT_QPA_PLATFORM=offscreen", "PATH=" + bin.string() + ":/usr/bin:/bin"});
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!std::filesystem::exists(home / "scanning") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(home / "scanning"));
    agent.signal(SIGTERM);
    // The scan itself gives up after 5 s; the program must be gone well before.
    EXPECT_EQ(agent.exit_within(3s), 0);
}

// A second launch with the same settings file opens no second window: it hands its request (here, to
// listen) to the running one and ends with 0. Another settings file is another agent.
TEST_F(WindowProgram, ASecondLaunchHandsItsRequestToTheRunningWindow) {
    Agent first(home.path().string(), {}, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(mbtest::wait_for_file_text(log(), "printer(s).")) << mbtest::read_file(log());
    Agent second(home.path().string(), {"--listen"}, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(second.output_and_exit(15s), 0);
    EXPECT_NE(second.output.find("already open for " + (home / ".mealbrook_printer.json").string() +
                                 "; it was asked to listen."),
              std::string::npos)
        << second.output;
    EXPECT_TRUE(mbtest::wait_for_file_text(log(), "🔄 Polling every 1s for new bills…")) << mbtest::read_file(log());

    // Another storefront's settings beside it: an agent of its own, with its own log and journal.
    mb::Settings other;
    other.set("supabase_url", server.url());
    other.set("supabase_anon_key", server.apikey());
    other.set("storefront_id", "SF1");
    other.set("poll_seconds", 1);
    mb::save_config(other, home / "brand-b.json");
    Agent brand_b(home.path().string(), {"--settings", (home / "brand-b.json").string(), "--listen"},
                  {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_TRUE(mbtest::wait_for_file_text(home / "brand-b.log", "🔄 Polling every 1s for new bills…"))
        << mbtest::read_file(home / "brand-b.log") << brand_b.output;
    EXPECT_TRUE(std::filesystem::exists(home / "brand-b.db"));
    EXPECT_EQ(brand_b.exit_within(0ms), std::nullopt) << "it runs beside the first";
    for (Agent* a : {&first, &brand_b}) {
        a->signal(SIGTERM);
        EXPECT_EQ(a->exit_within(20s), 0);
    }
}

}  // namespace
