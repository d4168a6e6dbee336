/*
 * Cleans text for one-line activity entries, stamps and stores finished lines, and hands records
 * from one thread to another. The message cleaner is outside_text, and log_text is the same filter
 * with a larger limit. The queue methods share one deque behind one mutex, and put signals the
 * condition variable that get_for waits on.
 */
#include "core/activity_log.hpp"

#include "core/utf8.hpp"

namespace mb {

std::string activity_line(const std::string& message) { return "[" + local_hms() + "] " + message; }

std::string outside_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    bool after_cr = false;
    for (const char32_t c : utf8::decode(text.substr(0, std::min(text.size(), max_chars * 4 + 8)))) {
        // CRLF is one break.
        if (c == U'\n' && after_cr) {
            after_cr = false;
            continue;
        }
        after_cr = c == U'\r';
        // The limit is tested only when a further character arrives, so with a limit of 300 a text
        // of exactly 300 stays unmarked and the 301st brings the "…".
        if (chars == max_chars) {
            out += "…";
            return out;
        }
        ++chars;
        if (c == U'\r' || c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029)
            out += "⏎";
        else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFD)
            out += '?';
        else
            utf8::append(out, c);
    }
    if (text.size() > max_chars * 4 + 8 && chars == max_chars) out += "…";
    return out;
}

std::string log_text(std::string_view message) { return outside_text(message, 4000); }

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
    // The predicate is checked again after each wake-up, because another reader may have taken the
    // record first.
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
