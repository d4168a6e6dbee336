/*
 * Keeps one stop callback per thread; stop_requested() runs it on each call and answers false
 * without one.
 */
#include "core/stop_check.hpp"

namespace mb {

namespace {
thread_local std::function<bool()> stop_check;
}  // namespace

void set_stop_check(std::function<bool()> check) { stop_check = std::move(check); }
bool stop_requested() { return stop_check && stop_check(); }
std::function<bool()> current_stop_check() { return stop_check; }

}  // namespace mb
