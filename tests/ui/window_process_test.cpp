// The real program with its window (Qt's offscreen platform): how it starts and how it ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "printers/process.hpp"
#include "core/settings.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using mbtest::Agent;

// A settings file at `file` for the test backend `server`, polling every second.
void write_settings(const mbtest::PostgrestServer& server, const std::filesystem::path& file,
                    const std::string& storefront = "SF1") {
    mb::Settings s;
    s.set("supabase_url", server.url());
    s.set("supabase_anon_key", server.apikey());
    s.set("storefront_id", storefront);
    s.set("poll_seconds", 1);
    mb::save_config(s, file);
}

// A program of the test's running beside it (an X server, a tray host), killed when the test lets go.
class Background {
public:
    explicit Background(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> env_text = env;
        env_text.push_back("PATH=/usr/bin:/bin");
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// The windows of an X display, one a line, children indented under their parent.
std::string window_tree(const std::string& display) {
    return mb::run_process({"/usr/bin/xwininfo", "-display", display, "-root", "-tree"}, true, 5s).out;
}

// Whether the window named `title` is mapped on the display.
bool window_viewable(const std::string& display, const std::string& title) {
    return mb::run_process({"/usr/bin/xwininfo", "-display", display, "-name", title}, true, 5s).out.find("IsViewable") !=
           std::string::npos;
}

// The agent's window under a real X server (Xvfb), with or without a tray host (trayer, an XEmbed tray).
class DesktopProgram : public ::testing::Test {
protected:
    mbtest::TempDir home;
    mbtest::PostgrestServer server;
    std::string display;
    std::unique_ptr<Background> x;
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xwininfo"})
            if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
        server.load(mbtest::restaurant_tables());
        write_settings(server, home / ".mealbrook_printer.json");
        // A display number of its own for each run, so suites running at once do not meet.
        display = ":" + std::to_string(90 + ::getpid() % 800);
        x = std::make_unique<Background>(std::vector<std::string>{"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (window_tree(display).find("Root window") == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        ASSERT_NE(window_tree(display).find("Root window"), std::string::npos) << "Xvfb did not start on " << display;
    }
    bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ok()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

// With a tray host, --minimized starts in the tray: the icon is embedded in the host's panel, the window
// stays hidden, and the agent listens.
TEST_F(DesktopProgram, MinimizedStartsInTheTrayWhenThereIsOne) {
    Background tray({"trayer", "--edge", "top", "--widthtype", "request"}, {"DISPLAY=" + display});
    ASSERT_TRUE(wait_until([&] { return window_tree(display).find("\"panel\"") != std::string::npos; }));
    Agent agent(home.path().string(), {"--listen", "--minimized"}, {"DISPLAY=" + display});
    const auto log = home / ".mealbrook_printer.log";
    ASSERT_TRUE(mbtest::wait_for_file_text(log, "🔄 Polling every 1s for new bills…")) << mbtest::read_file(log);
    // The icon is a window of the agent's inside the panel's.
    EXPECT_TRUE(wait_until([&] {
        std::istringstream tree(window_tree(display));
        std::size_t panel_indent = std::string::npos;
        for (std::string line; std::getline(tree, line);) {
            const std::size_t indent = line.find_first_not_of(' ');
            if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
                panel_indent = indent;
            } else if (panel_indent != std::string::npos) {
                if (indent <= panel_indent) return false;  // past the panel's children
                if (line.find("(\"mealbrook-printer-agent\" \"mealbrook-printer-agent\")") != std::string::npos) return true;
            }
        }
        return false;
    })) << window_tree(display);
    EXPECT_FALSE(window_viewable(display, "Mealbrook Printer Agent v7"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_within(20s), 0);
}

// Without a tray host there is nowhere to hide: --minimized shows the window.
TEST_F(DesktopProgram, WithoutATrayTheWindowShows) {
    Agent agent(home.path().string(), {"--minimized"}, {"DISPLAY=" + display});
    EXPECT_TRUE(wait_until([&] { return window_viewable(display, "Mealbrook Printer Agent v7"); }));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_within(20s), 0);
}

class WindowProgram : public ::testing::Test {
protected:
    mbtest::TempDir home;
    mbtest::PostgrestServer server;
    std::filesystem::path log() const { return home / ".mealbrook_printer.log"; }
    void SetUp() override {
        server.load(mbtest::restaurant_tables());
        write_settings(server, home / ".mealbrook_printer.json");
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
    server.insert("storefronts", mb::Json{{"id", "SF2"}, {"name", "Brand B"}, {"vendor_id", "V1"}});
    write_settings(server, home / "brand-b.json", "SF2");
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
