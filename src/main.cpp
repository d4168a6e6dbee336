#include <cstdio>
#include <cstdlib>

#include "ui/entry.hpp"

int main(int argc, char** argv) {
    const int status = mb::ui::run_agent(argc, argv);
    // A running watcher must not hold the process, nor race static destructors on the way out:
    // every log line is already written, so end here without running any.
    std::fflush(nullptr);
    std::_Exit(status);
}
