// virtual_printer NAME PORT OUT_DIR [--58mm]
// A network receipt printer on 127.0.0.1:PORT. Every job (one connection) becomes OUT_DIR/NAME-NNNN.png,
// a picture of the paper, and NAME-NNNN.txt, what it printed with [marks] for commands.
// Its state, as it answers status questions, is read from OUT_DIR/NAME.state when that file exists:
// ready, paper-near-end, paper-out or cover-open (echo paper-out > OUT_DIR/NAME.state). While the paper
// is out or the cover open it holds what it is sent and prints it once ready again; it confirms
// printouts (GS ( H, GS r 1) and clears what it holds (DLE DC4 8) as a real one does.
#include <chrono>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "paper.hpp"
#include "server.hpp"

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
    int count = 0;
    auto on_job = [&](std::string job) {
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
    };
    std::optional<vp::Server> server;
    try {
        server.emplace(on_job, port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "virtual printer %s: %s\n", name.c_str(), e.what());
        return 1;
    }
    std::printf("virtual printer %s: %s paper on 127.0.0.1:%d, jobs in %s\n", name.c_str(), narrow ? "58 mm" : "80 mm",
                port, out.c_str());
    std::fflush(stdout);
    const std::filesystem::path state_file = out / (name + ".state");
    while (!stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ifstream in(state_file);
        std::string word;
        if (!(in >> word)) word = "ready";
        if (const auto s = vp::state_named(word); s && *s != server->state()) {
            server->set_state(*s);
            std::printf("virtual printer %s: now %s\n", name.c_str(), word.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
