#pragma once
// Starting the agent when this user logs in: an XDG autostart entry on Linux, a LaunchAgent on macOS,
// the user's Run key on Windows. Each agent (one per settings file) has an entry of its own, and
// removing it touches nothing else.
#include <filesystem>
#include <string>

namespace mb {

struct LoginCommand {
    std::filesystem::path program;  // absolute
    std::filesystem::path settings;  // empty: the default settings file
};

// The name of this agent's entry: "mealbrook-printer-agent", then "-" and the settings file's name
// (letters, digits, '-' and '_' only) when it is not the default one.
std::string login_entry_name(const LoginCommand& c);
// What starts at login: the program with --listen --minimized (and --settings FILE).
std::string autostart_entry_text(const LoginCommand& c);  // a desktop entry
std::string launch_agent_text(const LoginCommand& c);     // a property list

enum class LoginStartKind { xdg_autostart, launch_agent };
// $XDG_CONFIG_HOME/autostart/NAME.desktop (~/.config when unset), or ~/Library/LaunchAgents/com.mealbrook.NAME.plist.
std::filesystem::path login_file(LoginStartKind kind, const LoginCommand& c);
// Writes or removes that file; a file of the same name that is not ours is left alone (and throws).
void set_login_file(LoginStartKind kind, const std::filesystem::path& file, const LoginCommand& c, bool on);
bool has_login_file(const std::filesystem::path& file);

// This platform's way. Throws std::runtime_error with the system's message.
void set_start_at_login(const LoginCommand& c, bool on);
bool starts_at_login(const LoginCommand& c);

}  // namespace mb
