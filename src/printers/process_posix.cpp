/*
 * Starts a program with posix_spawnp, optionally collects its standard output through a pipe, and
 * waits for it to end. With a time-out, one deadline covers both reading and waiting, and passing
 * it kills the child's whole process group. The steps depend on their order: the parent closes its
 * write end before reading, and reads to the end before waiting, so a child with much output
 * cannot block on a full pipe.
 */
#include "printers/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mb {

ProcessResult run_process(const std::vector<std::string>& argv, bool capture_stdout,
                          std::optional<std::chrono::milliseconds> timeout) {
    ProcessResult r;
    if (argv.empty()) {
        r.error = "no program given";
        return r;
    }
    int pipefd[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the new program; the copy that dup2
    // makes as descriptor 1 stays open there.
    if (capture_stdout && ::pipe2(pipefd, O_CLOEXEC) != 0) {
        r.error = std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (capture_stdout)
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out also ends whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without this flag the group set above is ignored. Group 0 means the child's own pid, which
    // is why kill(-pid) below reaches the group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The caller's environment in the C locale: the tools must answer in the words that are parsed.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        // An old LC_ALL is dropped so that the one added below is the only one. LANG and the other
        // LC_ variables may stay, because LC_ALL outranks them.
        if (kv.rfind("LC_ALL=", 0) == 0 || kv.rfind("LANGUAGE=", 0) == 0) continue;
        env_text.emplace_back(kv);
    }
    env_text.emplace_back("LC_ALL=C");
    // Pointers are taken only once env_text is complete, since adding to it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& kv : env_text) envp.push_back(kv.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While the parent held this end open, read would never see the end of the output.
    if (capture_stdout) ::close(pipefd[1]);
    if (rc != 0) {
        if (capture_stdout) ::close(pipefd[0]);
        // posix_spawnp returns the error number itself, so errno is not consulted.
        r.error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    r.started = true;

    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    // For poll, -1 means wait without limit, so a deadline already past must come out as 0 and not
    // as a negative number.
    auto left_ms = [&]() -> int {
        if (!timeout) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    bool killed = false;
    if (capture_stdout) {
        char buf[4096];
        for (;;) {
            pollfd p{pipefd[0], POLLIN, 0};
            int n = ::poll(&p, 1, left_ms());
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            ssize_t k = ::read(pipefd[0], buf, sizeof buf);
            if (k < 0 && errno == EINTR) continue;
            // Zero means every holder of the write end has closed it, including programs the child
            // started. The child may still be running, so the loop below keeps watching the
            // deadline.
            if (k <= 0) break;
            r.out.append(buf, static_cast<std::size_t>(k));
        }
        ::close(pipefd[0]);
    }
    int status = 0;
    for (;;) {
        // Without a time-out, or after the kill, waiting may block. Otherwise it looks every 10 ms
        // so the deadline can be checked in between.
        pid_t w = ::waitpid(pid, &status, timeout && !killed ? WNOHANG : 0);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (w == 0) {
            if (left_ms() == 0) {
                ::kill(-pid, SIGKILL);
                killed = true;
            } else {
                ::usleep(10000);
            }
        }
    }
    r.timed_out = killed;
    // A child ended by SIGKILL (9) gives 137.
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.exit_status = 128 + WTERMSIG(status);
    return r;
}

}  // namespace mb
