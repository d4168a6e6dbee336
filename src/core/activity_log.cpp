#include "core/activity_log.hpp"

namespace mb {

std::string activity_line(const std::string& message) { return "[" + local_hms() + "] " + message; }

std::vector<std::string> message_lines(const std::string& message) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (cur.find_first_not_of(" \t") != std::string::npos) out.push_back(cur);
        cur.clear();
    };
    for (char c : message) {
        if (c == '\r' || c == '\n')
            flush();
        else
            cur += c;
    }
    flush();
    if (out.empty()) out.push_back(message.find_first_of("\r\n") == std::string::npos ? message : std::string());
    return out;
}

void append_log_file(const std::string& line, const std::filesystem::path& path) {
    append_to_file(path, line + "\n");
}

void LogQueue::put(LogRecord r) {
    {
        std::lock_guard lk(mu_);
        q_.push_back(std::move(r));
    }
    cv_.notify_all();
}

std::optional<LogRecord> LogQueue::try_get() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    LogRecord r = std::move(q_.front());
    q_.pop_front();
    return r;
}

std::optional<LogRecord> LogQueue::get_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    LogRecord r = std::move(q_.front());
    q_.pop_front();
    return r;
}

std::size_t LogQueue::size() const {
    std::lock_guard lk(mu_);
    return q_.size();
}

}  // namespace mb
