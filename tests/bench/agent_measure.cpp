// The agent as a user runs it: the real program with its window (under Xvfb), listening to the test
// backend, printing to a loopback printer. Reports the time from start to the first painted window,
// resident memory after start and after 1,000 printed orders, and CPU used over 60 s of listening
// with a 5 s poll. Figures only.
//
//   agent_measure <agent binary> [orders=1000] [listen_seconds=60]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock time, because the start is compared with a time that another process reports.
long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Resident memory from the kernel's status file, which gives it in kB: 51200 there comes out as
// 50.0. Returns -1 if the line cannot be found.
double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// User plus system CPU seconds the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The second field is the command name in parentheses and may itself contain spaces or
    // parentheses, so counting starts after the last one. Skipping the parenthesis and the space
    // makes the first word read field 3.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) utime = std::stoll(f);
        if (i == 15) stime = std::stoll(f);
    }
    // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks a second, 250 ticks
    // are 2.5 seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The agent with its window, its own home and settings; stderr is read for the first-paint report.
class Agent {
public:
    // Writes the settings first, so they are in place when the program starts, then spawns it with
    // a pipe as its stderr and its stdout thrown away.
    Agent(const std::string& binary, const std::filesystem::path& home, const mb::Json& settings) {
        std::ofstream(home / ".mealbrook_printer.json") << settings.dump(2);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // The new HOME replaces the inherited one, which the loop leaves out, so the variable
        // occurs once. Everything else is passed on, such as the display the window needs.
        std::vector<std::string> env = {"HOME=" + home.string(), "MEALBROOK_REPORT_FIRST_PAINT=1"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        // Pointers are taken only once the list is complete, since adding a string could move the
        // others and leave earlier pointers dangling.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string listen = "--listen";
        // The argument list needs writable characters, hence the local copies.
        std::string bin = binary;
        char* argv[] = {bin.data(), listen.data(), nullptr};
        // Taken just before the spawn, so the figure includes creating and loading the process.
        started_ms = epoch_ms();
        if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data()) != 0)
            throw std::runtime_error("cannot start " + binary);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // Reads until the pipe ends, which it can do only because this process has closed its own
        // write end. Draining it for the agent's whole life also keeps a talkative agent from
        // blocking on a full pipe.
        reader_ = std::thread([this, fd = fds[0]] {
            FILE* f = ::fdopen(fd, "r");
            char line[512];
            while (std::fgets(line, sizeof line, f)) {
                long long at = 0;
                if (std::sscanf(line, "first paint at %lld", &at) == 1) first_paint_ms = at;
            }
            std::fclose(f);
        });
    }
    ~Agent() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        // Joined after the agent has exited, because its exit is what ends the pipe and lets the
        // thread finish.
        reader_.join();
    }
    bool wait_first_paint(std::chrono::seconds limit) {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (first_paint_ms) return true;
        return false;
    }

    pid_t pid = -1;
    long long started_ms = 0;
    // Set by the reader thread and polled by the main one; zero means no report yet.
    std::atomic<long long> first_paint_ms{0};

private:
    std::thread reader_;
};

// M1 and M3 share the kitchen, so an order spanning the three categories needs two station
// tickets, not three.
mb::Json settings_for(const mbtest::PostgrestServer& server, int printer_port, int poll_seconds) {
    return mb::Json{{"supabase_url", server.url()},
                    {"supabase_anon_key", server.apikey()},
                    {"storefront_id", "SF1"},
                    {"poll_seconds", poll_seconds},
                    {"default_printer", ""},
                    {"category_printer_map", {{"M1", "tcp:kitchen"}, {"M2", "tcp:bar"}, {"M3", "tcp:kitchen"}}},
                    {"manual_kind", "Network"},
                    {"network_host", "127.0.0.1"},
                    {"network_port", printer_port}};
}

// The first "Polling every" line in the agent's log file.
bool wait_listening(const std::filesystem::path& home, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        // Searches the whole home for log files, so it does not depend on where the agent puts
        // them or what they are called.
        for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
            if (!e.is_regular_file() || e.path().extension() != ".log") continue;
            std::ifstream in(e.path());
            std::string all((std::istreambuf_iterator<char>(in)), {});
            if (all.find("Polling every") != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace

// Exits with 2 on wrong usage and with 1 when the agent does not start or printouts stop arriving;
// slow or large figures are not a failure.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: agent_measure <agent binary> [orders] [listen_seconds]\n");
        return 2;
    }
    // The floor also covers text that is not a number, which atoi turns into 0: such an argument
    // gives 20 orders, and below, 5 seconds.
    const int orders = argc > 2 ? std::max(20, std::atoi(argv[2])) : 1000;
    const int listen_seconds = argc > 3 ? std::max(5, std::atoi(argv[3])) : 60;

    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    mbtest::JobListener printer;

    // 1. Start-up and an idle listening agent with the default 5 s poll.
    {
        // Declared before the agent, so the agent is stopped before its home goes out of scope.
        mbtest::TempDir home;
        Agent agent(argv[1], home.path(), settings_for(server, printer.port(), 5));
        if (!agent.wait_first_paint(60s) || !wait_listening(home.path(), 60s)) {
            std::fprintf(stderr, "the agent did not show its window and start listening\n");
            return 1;
        }
        std::printf("start to first painted window : %lld ms\n", agent.first_paint_ms - agent.started_ms);
        // Lets the work of starting up die down, so that it counts neither as resting memory nor
        // as CPU used while listening.
        std::this_thread::sleep_for(2s);
        std::printf("resident memory after start   : %.1f MiB\n", rss_mib(agent.pid));
        const double cpu0 = cpu_seconds(agent.pid);
        std::this_thread::sleep_for(std::chrono::seconds(listen_seconds));
        // The difference of two readings leaves out the CPU used to start. With 1.2 s used over 60
        // s, the line below prints 2.00%.
        const double used = cpu_seconds(agent.pid) - cpu0;
        std::printf("CPU over %ds listening (5 s poll): %.2f s (%.2f%% of one core)\n", listen_seconds, used,
                    100.0 * used / listen_seconds);
        // Shows the first figures at once, even when output goes to a file, since the second part
        // can run long or return early.
        std::fflush(stdout);
    }

    // 2. Many orders through the window's watcher, 20 bills at a time (one poll reads the newest 20).
    mbtest::TempDir home;
    Agent agent(argv[1], home.path(), settings_for(server, printer.port(), 1));
    if (!agent.wait_first_paint(60s) || !wait_listening(home.path(), 60s)) {
        std::fprintf(stderr, "the agent did not start listening\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const double rss_start = rss_mib(agent.pid);
    // The listener is shared with the first part, so printouts are counted from here.
    const std::size_t jobs_before = printer.jobs().size();
    const auto began = Clock::now();
    int sent = 0;
    while (sent < orders) {
        // The next batch is inserted only after this one has been printed, so unprinted orders are
        // not pushed out of the newest 20 that a poll reads.
        for (int i = 0; i < 20 && sent < orders; ++i, ++sent) {
            auto big = mbtest::restaurant_big_order("A" + std::to_string(sent), mbtest::iso_utc(), 10);
            // Items go in before their order: a poll falling between the inserts would otherwise
            // find an order with its items still missing.
            for (auto& item : big.items) server.insert("order_items", item);
            server.insert("orders", big.order);
        }
        // Receipt and two station tickets per order.
        const std::size_t want = jobs_before + 3u * static_cast<std::size_t>(sent);
        // A shorter list than asked for means that the 60 seconds ran out.
        if (printer.wait_jobs(want, 60s).size() < want) {
            std::fprintf(stderr, "printouts stopped arriving after %d orders\n", sent);
            return 1;
        }
    }
    // Taken before the pause below, so the settling time is not counted as printing time.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::this_thread::sleep_for(2s);
    const double rss_end = rss_mib(agent.pid);
    std::printf("orders printed                : %d (%zu printouts) in %.0f s\n", orders,
                printer.jobs().size() - jobs_before, seconds);
    std::printf("resident memory, 1 s poll     : %.1f MiB after start, %.1f MiB after %d orders (+%.1f MiB)\n",
                rss_start, rss_end, orders, rss_end - rss_start);
}
