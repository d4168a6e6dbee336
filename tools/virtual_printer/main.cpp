// virtual_printer NAME PORT OUT_DIR [--58mm]
// A network receipt printer on 127.0.0.1:PORT. Every job (one connection) becomes OUT_DIR/NAME-NNNN.png,
// a picture of the paper, and NAME-NNNN.txt, what it printed with [marks] for commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "paper.hpp"

namespace {
volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: virtual_printer NAME PORT OUT_DIR [--58mm]\n");
        return 2;
    }
    const std::string name = argv[1];
    const int port = std::atoi(argv[2]);
    const std::filesystem::path out = argv[3];
    const bool narrow = argc > 4 && std::string(argv[4]) == "--58mm";
    std::filesystem::create_directories(out);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    vp::Printer printer(narrow ? 384 : 576);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from the network
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        std::fprintf(stderr, "virtual printer %s: cannot listen on 127.0.0.1:%d: %s\n", name.c_str(), port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("virtual printer %s: %s paper on 127.0.0.1:%d, jobs in %s\n", name.c_str(), narrow ? "58 mm" : "80 mm",
                port, out.c_str());
    std::fflush(stdout);
    int count = 0;
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string job;
        char buf[65536];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 10000) <= 0) break;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            job.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
        if (job.empty()) continue;
        char stem[64];
        std::snprintf(stem, sizeof stem, "%s-%04d", name.c_str(), ++count);
        try {
            const vp::PrintedJob printed = printer.print(job);
            std::ofstream(out / (std::string(stem) + ".png"), std::ios::binary) << vp::png_of(printed.paper);
            std::ofstream(out / (std::string(stem) + ".txt"), std::ios::binary) << printed.dump;
            std::printf("virtual printer %s: job %d (%zu bytes) -> %s\n", name.c_str(), count, job.size(),
                        (out / (std::string(stem) + ".png")).c_str());
        } catch (const std::exception& e) {
            std::printf("virtual printer %s: job %d could not be drawn: %s\n", name.c_str(), count, e.what());
        }
        std::fflush(stdout);
    }
    ::close(fd);
    return 0;
}
