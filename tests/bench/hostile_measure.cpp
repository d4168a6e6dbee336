// What a hostile backend costs the agent's memory, each attack made on the real code: a list of
// millions of empty rows in each of an order's reads, a Realtime peer that floods pings and never reads,
// and a logo address that changes with every bill. Prints figures (resident memory, its peak, what is
// kept); nothing passes or fails here.
//
//   hostile_measure [ping_flood_seconds=10] [logo_addresses=2000]
#include <asio/write.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/backend_client.hpp"
#include "backend/ws_socket.hpp"
#include "bmp.hpp"
#include "postgrest_server.hpp"
#include "temp_dir.hpp"
#include "watcher/logo_cache.hpp"

namespace {

using namespace std::chrono_literals;

// "VmRSS" or "VmHWM" of this process, in MB.
double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    return 0;
}

// The hostile server runs in a process of its own, so its memory is not counted as the agent's: the
// child sets it up, says its port and key, and serves until it is killed.
struct Child {
    pid_t pid = -1;
    int port = 0;
    std::string apikey;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

Child serve_in_child(const std::function<void(mbtest::PostgrestServer&)>& setup) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::close(fds[0]);
        mbtest::PostgrestServer server;
        setup(server);
        const std::string said = std::to_string(server.port()) + " " + server.apikey() + "\n";
        if (::write(fds[1], said.data(), said.size()) < 0) std::_Exit(1);
        ::close(fds[1]);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    const auto blank = got.find(' ');
    c.port = std::atoi(got.substr(0, blank).c_str());
    c.apikey = got.substr(blank + 1, got.find('\n') - blank - 1);
    return c;
}

void report(const char* what, double seconds) {
    std::printf("%-44s %7.2f s   resident %7.1f MB   peak %7.1f MB\n", what, seconds, status_mb("VmRSS"),
                status_mb("VmHWM"));
}

void array_bomb() {
    const Child server = serve_in_child([](mbtest::PostgrestServer& s) {
        // 31 MB of text, under the cap for one answer; about ten million rows once parsed.
        std::string bomb = "[{}";
        while (bomb.size() < (31u << 20)) bomb += ",{}";
        bomb += "]";
        for (const char* table : {"order_items", "menu_items", "menu_categories", "main_menu_categories"})
            s.answer_raw(table, bomb);
    });
    mb::BackendClient c(server.url(), server.apikey);
    const auto t0 = std::chrono::steady_clock::now();
    // An order's reads, made together.
    const std::vector<std::string> paths = {"order_items?select=*", "menu_items?select=*", "menu_categories?select=*",
                                            "main_menu_categories?select=*"};
    c.prefetch(paths);
    int refused = 0;
    for (const auto& p : paths) try {
            c.get_rows(p);
        } catch (const mb::BackendError&) {
            ++refused;
        }
    report(("array bomb, 4 reads of 31 MB (" + std::to_string(refused) + " refused)").c_str(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void ping_flood(int seconds) {
    asio::io_context io;
    auto ours = std::make_shared<mb::ws::Socket>(io, nullptr);
    asio::ip::tcp::socket peer(io);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    ours->tcp().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    bool ended = false;
    auto channel = std::make_shared<mb::ws::Channel>(ours, true, "");
    channel->start([](std::string) {}, [&](const std::string&) { ended = true; });
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += mb::ws::frame(mb::ws::Op::ping, std::string(125, 'p'), false);
    peer.non_blocking(true);
    std::size_t sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds) && !ended) {
        std::error_code ec;
        sent += peer.write_some(asio::buffer(flood), ec);
        io.poll();
    }
    char label[96];
    std::snprintf(label, sizeof label, "ping flood, %.0f MB of pings, never read", double(sent) / (1 << 20));
    report(label, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    channel->close();
}

void logo_churn(int addresses) {
    const Child server = serve_in_child([](mbtest::PostgrestServer& s) {
        s.serve_file("/files/logo.bmp", 200, "image/bmp", mbtest::bar_bmp(480, 160), "");
    });
    mbtest::TempDir home;
    mb::LogoCache::Options o;
    o.dir = home / "logos";
    mb::LogoCache cache(o);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < addresses; ++i) cache.get(server.url() + "/files/logo.bmp?token=" + std::to_string(i));
    cache.wait_idle(10s);
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(o.dir)) ++files, bytes += e.file_size();
    char label[128];
    std::snprintf(label, sizeof label, "logo churn, %d addresses (%zu held, %zu files, %.1f MB)", addresses,
                  cache.held(), files, double(bytes) / (1 << 20));
    report(label, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
    const int flood_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int logos = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    report("start", 0);
    array_bomb();
    ping_flood(flood_seconds);
    logo_churn(logos);
    return 0;
}
