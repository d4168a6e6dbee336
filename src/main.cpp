#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ui/entry.hpp"
#include "watcher/headless.hpp"

int main(int argc, char** argv) {
    int status = 0;
    if (argc > 1 && std::strcmp(argv[1], "--headless") == 0) {
        status = mb::run_headless(std::cout);
    } else if (argc > 1 && std::strcmp(argv[1], "--listen") == 0) {
        status = mb::ui::run_agent(argc, argv, {}, true);
    } else if (argc > 1) {
        std::cerr << "usage: mealbrook-printer-agent [--headless | --listen]\n";
        status = 2;
    } else {
        status = mb::ui::run_agent(argc, argv);
    }
    // A running watcher must not hold the process, nor race static destructors on the way out:
    // every log line is already written, so end here without running any.
    std::fflush(nullptr);
    std::_Exit(status);
}
