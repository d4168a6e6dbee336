#pragma once
#include <functional>

#include "core/command_line.hpp"

namespace mb::ui {

class App;

// Creates the window and runs the event loop. A failure prints "Fatal error: {message}", shows the
// error box and gives 1. `before_window` runs first (tests use it to make the start fail).
// `--listen` starts listening once the first printer discovery has finished; `--minimized` starts in the
// tray when there is one. A window already open for the same settings file gets the request instead,
// and this launch ends with 0.
int run_agent(int& argc, char** argv, const CommandLine& command = {}, const std::function<void()>& before_window = {});

// Closing `window` (when it really closes, not into the tray) ends the event loop, whatever other
// windows are open, and only that does.
void end_loop_when_closed(App& window);

}  // namespace mb::ui
