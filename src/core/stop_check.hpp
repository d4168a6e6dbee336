#pragma once
// Whether the calling thread's work is being stopped. Each thread sets its own (the watcher its stop
// event); none is set by default. Waits that may be long (a printer waking, a name lookup, a backend
// read) ask it often, so a stop ends them at once.
#include <functional>

namespace mb {

void set_stop_check(std::function<bool()> stopping);
// What that check says now.
bool stop_requested();
// The calling thread's check itself, to hand to work done on its behalf elsewhere.
std::function<bool()> current_stop_check();

}  // namespace mb
