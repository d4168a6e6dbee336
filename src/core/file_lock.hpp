#pragma once
// An exclusive lock on a file that the operating system lets go of when the process ends, however it
// ends. The file holds the holder's process id, so a second process can say who holds it.
#include <filesystem>
#include <memory>
#include <optional>

namespace mb {

class FileLock {
public:
    // The lock, or nothing when another process holds it (`holder` then gets its process id, 0 when unknown).
    // Throws std::runtime_error when the file cannot be opened at all.
    static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& path, long& holder);
    ~FileLock();
    // Whether the file was there before this lock took it: a holder ran here before.
    bool found() const { return found_; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    FileLock() = default;
    bool found_ = false;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace mb
