// The agent as a service runs it: the real program with --headless, its own home folder, signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "core/settings.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The agent, started with HOME pointing at a folder of the test's.
class Agent {
public:
    Agent(const std::string& home, const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> env_text = {"HOME=" + home, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp, argv;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = MB_AGENT_BIN;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Reads standard output until `text` shows or the time is up.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return output.find(text) != std::string::npos;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string output;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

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

TEST_F(Headless, AMissingAgentIdEndsWithStatusOne) {
    seed("  ");
    Agent agent(home.path().string(), {"--headless"});
    EXPECT_TRUE(agent.wait_for("❌ Missing Printer Agent ID.")) << agent.output;
    EXPECT_EQ(agent.wait_exit(), 1);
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
