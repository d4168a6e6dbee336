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
    } else if (argc == 2 && std::strcmp(argv[1], "--printouts") == 0) {
        status = mb::list_printouts(std::cout);
    } else if ((argc == 3 || (argc == 5 && std::strcmp(argv[3], "--only") == 0)) && std::strcmp(argv[1], "--reprint") == 0) {
        status = mb::reprint_from_terminal(std::cout, argv[2], argc == 5 ? argv[4] : "");
    } else if (argc > 1 && std::strcmp(argv[1], "--listen") == 0) {
        status = mb::ui::run_agent(argc, argv, {}, true);
    } else if (argc > 1) {
        std::cerr << "usage: mealbrook-printer-agent [--headless | --listen | --printouts |\n"
                     "                               --reprint ORDER [--only receipt|STATION]]\n";
        status = 2;
    } else {
        status = mb::ui::run_agent(argc, argv);
    }
    // A running watcher must not hold the process, nor race static destructors on the way out:
    // every log line is already written, so end here without running any.
    std::fflush(nullptr);
    std::_Exit(status);
}
