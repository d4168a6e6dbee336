#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.hpp"

namespace mb {

// A level ("info", "success", "warn", "error") and one finished activity line.
struct LogRecord {
    std::string level;
    std::string line;
};

// "[HH:MM:SS] message" with the local wall-clock time.
std::string activity_line(const std::string& message);


// Text from outside (a backend's message, a name from the menu, a printer's status) made fit for one
// activity line: line breaks shown as "⏎", other control characters and broken UTF-8 as "?", and cut to
// `max_chars` characters with "…", so it can neither flood the log nor forge a line of the agent's own.
std::string outside_text(std::string_view text, std::size_t max_chars = 300);

// A message as every sink writes it (the window, the terminal, the log file): always one line, whatever
// text it carries, so no line of the log can be made by what came from outside.
std::string log_text(std::string_view message);

// Appends the line and one line feed; every failure is ignored.
void append_log_file(const std::string& line, const std::filesystem::path& path = LOG_PATH());

// Unbounded thread-safe FIFO from the watcher to the window.
class LogQueue {
public:
    void put(LogRecord r);
    std::optional<LogRecord> try_get();
    // Waits at most `timeout` for a record.
    std::optional<LogRecord> get_for(std::chrono::milliseconds timeout);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<LogRecord> q_;
};

}  // namespace mb
