#pragma once
// The real program, started by a test with HOME pointing at a folder of the test's; its standard output
// is read as it comes. Killed when the test lets go of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

extern char** environ;

namespace mbtest {

using namespace std::chrono_literals;

class Agent {
public:
    // `env` adds NAME=value entries (a later PATH= replaces the plain one).
    Agent(const std::string& home, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> env_text = {"HOME=" + home};
        bool own_path = false;
        for (const auto& e : env) own_path = own_path || e.rfind("PATH=", 0) == 0;
        if (!own_path) env_text.push_back("PATH=/usr/bin:/bin");
        env_text.insert(env_text.end(), env.begin(), env.end());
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
    // Reads what is there without waiting, so a program that writes a lot never blocks on its output.
    void drain() {
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return;
            output.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads standard output to its end, then gives the exit status: for a program that ends by itself.
    int output_and_exit(std::chrono::milliseconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return wait_exit();
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status once the program has ended within `limit`, or nothing while it still runs.
    std::optional<int> exit_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            drain();
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string output;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Waits until the file at `path` holds `text` (the window writes its lines only there).
inline bool wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                               std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (read_file(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace mbtest
