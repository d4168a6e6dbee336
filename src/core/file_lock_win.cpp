/*
 * Holds an exclusive lock between processes through a byte-range lock on an open file. Both ways
 * in open the file, note whether it was there before, and hand the handle to take, which either
 * wraps it in a FileLock or reads the holder's process id and words and closes it. The lock lasts
 * as long as the handle stays open.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "core/file_lock.hpp"

namespace mb {

struct FileLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
};

// Owns the handle from here on: it is closed on refusal, or kept by the returned lock. A refusal
// leaves `holder` and `held_words` as the caller set them when the file has nothing to read, which
// is why the callers reset them first.
std::unique_ptr<FileLock> FileLock::take(std::intptr_t file, bool found, bool writable, const std::string& words,
                                         long& holder, std::string& held_words) {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    OVERLAPPED at{};
    at.Offset = 1u << 30;  // past what the file says, so reading it is never blocked by the lock
    // Locks a single byte and returns at once instead of waiting for the holder. Windows allows a
    // range beyond the end of the file, and locking it does not make the file grow.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        char buf[512] = {};
        DWORD n = 0;
        if (ReadFile(h, buf, sizeof buf - 1, &n, nullptr) && n > 0) {
            const std::string text(buf, n);
            // The file reads as "4312", a line feed, then the words: strtol stops at the line feed
            // and gives 4312, and the rest becomes `held_words`.
            holder = std::strtol(text.c_str(), nullptr, 10);
            if (const auto nl = text.find('\n'); nl != std::string::npos) held_words = text.substr(nl + 1);
            while (!held_words.empty() && (held_words.back() == '\n' || held_words.back() == '\r')) held_words.pop_back();
        }
        CloseHandle(h);
        return nullptr;
    }
    if (writable) {
        const std::string text = std::to_string(GetCurrentProcessId()) + "\n" + (words.empty() ? "" : words + "\n");
        DWORD written = 0;
        // SetEndOfFile cuts at the current position, so the move to the start has to come first.
        // Without the cut, a shorter text would leave the tail of the previous holder's behind.
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(h);
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<FileLock> lock(new FileLock());
    lock->found_ = found;
    lock->handle_ = std::make_unique<Handle>();
    lock->handle_->file = h;
    return lock;
}

std::unique_ptr<FileLock> FileLock::try_lock(const std::filesystem::path& path, long& holder) {
    holder = 0;
    // Share mode lets a second process open the file and read who holds it; the byte-range lock is
    // what excludes it. Windows drops the lock when the process ends.
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // After a successful open, no other Windows call may come before the next GetLastError, or the
    // answer about the file's earlier existence is lost.
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path.string() + " (error " + std::to_string(GetLastError()) + ")");
    // OPEN_ALWAYS says whether the file was there already.
    const bool found = GetLastError() == ERROR_ALREADY_EXISTS;
    // This lock writes no words of its own, and those of a refusing holder are dropped; the caller
    // learns only the process id.
    std::string ignored;
    return take(reinterpret_cast<std::intptr_t>(h), found, true, "", holder, ignored);
}

std::unique_ptr<FileLock> FileLock::try_lock_for_everyone(const std::filesystem::path& path, const std::string& words,
                                                          long& holder, std::string& held_words) {
    holder = 0;
    held_words.clear();
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool writable = true;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        // Another user's agent made it; a lock on a read-only opening excludes as well.
        writable = false;
        // OPEN_EXISTING, since being denied access means there should be a file to open;
        // LockFileEx is content with read access.
        h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path.string() + " (error " + std::to_string(GetLastError()) + ")");
    // The read-only opening does not report ERROR_ALREADY_EXISTS, but it can only succeed on a
    // file that was there, so `writable` being false answers the question by itself.
    const bool found = !writable || GetLastError() == ERROR_ALREADY_EXISTS;
    return take(reinterpret_cast<std::intptr_t>(h), found, writable, words, holder, held_words);
}

// Closing the handle releases the lock. The file itself stays on disk, so the next holder sees
// found() as true.
FileLock::~FileLock() {
    if (handle_ && handle_->file != INVALID_HANDLE_VALUE) CloseHandle(handle_->file);
}

}  // namespace mb
