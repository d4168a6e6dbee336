#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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

// The physical lines of a message (CR, LF or CRLF apart), blank ones left out; each becomes its own
// activity line, so the log file keeps one time stamp per line.
std::vector<std::string> message_lines(const std::string& message);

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
