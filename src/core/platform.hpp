#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mb {

#if defined(_WIN32)
inline constexpr bool IS_WIN = true;
#else
inline constexpr bool IS_WIN = false;
#endif
#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif

// The user's home directory: HOME, then the password database (POSIX);
// the user profile folder (Windows). Read once and kept.
const std::filesystem::path& home_dir();

// The settings file: ~/.mealbrook_printer.json unless the command line chose another (before anything
// read it). Every file of one agent lies beside it and is named after it, so several agents (one per
// storefront) live on one computer: brand-a.json keeps brand-a.log, brand-a.db and brand-a.db.lock.
void use_settings_file(const std::filesystem::path& file);
const std::filesystem::path& CONFIG_PATH();
// The settings file's folder and name without ".json", then `suffix`: ~/.mealbrook_printer.log for ".log".
std::filesystem::path beside_settings(std::string_view suffix);
const std::filesystem::path& LOG_PATH();

// The product's web address shown in the window's footer; a deployment value.
std::string WEB_ADDRESS();

// This computer's name and the user the process runs as, for lines that say who does what.
std::string computer_name();
std::string user_name();
// A folder the agents of every user of this computer see, for the locks they share: /run/lock (or
// /var/lock, else the temporary folder) on POSIX, the ProgramData folder's Mealbrook on Windows.
std::filesystem::path shared_lock_dir();

// "Linux", "Darwin", "Windows" and the release as the system reports them.
std::string os_system_name();
std::string os_release();

// Appends bytes with one write on a file opened for appending, so lines of
// several threads never mix. Returns false on any failure.
// Created readable and writable by this user alone, and tightened to that when found wider: the log names
// customers.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);
// A file or folder holding customers' data (the journal, kept logos) made this user's alone: 0600 for a
// file, 0700 for a folder, created empty when `create` and missing. On Windows the files live in the
// user's profile, which is the user's alone already: nothing to do.
void keep_private(const std::filesystem::path& path, bool create = false);

// Writes bytes to a new file beside `target` and renames it over `target`.
// Throws std::runtime_error with the system's message.
void replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Which file a path names now (device and file number), or 0 when nothing is there: a file deleted or
// replaced behind an open handle no longer matches.
std::uint64_t file_identity(const std::filesystem::path& path);

// This process's id, and whether a process with that id runs.
long current_pid();
bool process_alive(long pid);

// Whether a window can be opened here: on X11/Wayland systems a display (or a Qt platform chosen
// by the environment) must be there; Windows and macOS always have one.
bool has_display();

// Local wall-clock time as HH:MM:SS.
std::string local_hms();
// A moment in local wall-clock time, formatted by strftime.
std::string format_local_time(std::chrono::system_clock::time_point t, const char* format);

}  // namespace mb
