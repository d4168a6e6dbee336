#pragma once
#include <functional>

namespace mb::ui {

// Creates the window and runs the event loop. A failure prints "Fatal error: {message}", shows the
// error box and gives 1. `before_window` runs first (tests use it to make the start fail).
// `listen` starts listening once the first printer discovery has finished.
int run_agent(int& argc, char** argv, const std::function<void()>& before_window = {}, bool listen = false);

}  // namespace mb::ui
