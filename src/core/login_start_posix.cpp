/*
 * Ties the login functions to the file kind IS_MAC selects; setting and checking derive the same
 * path, so they agree on the entry.
 */
#include "core/login_start.hpp"
#include "core/platform.hpp"

namespace mb {

namespace {
LoginStartKind this_platform() { return IS_MAC ? LoginStartKind::launch_agent : LoginStartKind::xdg_autostart; }
}  // namespace

void set_start_at_login(const LoginCommand& c, bool on) {
    set_login_file(this_platform(), login_file(this_platform(), c), c, on);
}

bool starts_at_login(const LoginCommand& c) { return has_login_file(login_file(this_platform(), c)); }

}  // namespace mb
