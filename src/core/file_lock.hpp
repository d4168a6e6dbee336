#pragma once
// An exclusive lock on a file that the operating system lets go of when the process ends, however it
// ends. The file holds the holder's process id, so a second process can say who holds it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mb {

class FileLock {
public:
    // The lock, or nothing when another process holds it (`holder` then gets its process id, 0 when unknown).
    // Throws std::runtime_error when the file cannot be opened at all.
    static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& path, long& holder);
    // As try_lock, for a lock that the processes of every user of this computer see: the file is made
    // readable by all and holds `words` (who holds it) after the process id; another user's file is taken
    // through a read-only opening, so its words stay the last writer's. Refused: `holder` and `held_words`
    // are the holder's. Throws std::runtime_error when the file cannot be opened at all (or is no file).
    static std::unique_ptr<FileLock> try_lock_for_everyone(const std::filesystem::path& path, const std::string& words,
                                                           long& holder, std::string& held_words);
    ~FileLock();
    // Whether the file was there before this lock took it: a holder ran here before.
    bool found() const { return found_; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    FileLock() = default;
    // The lock on an opened file, or nothing (and the holder's process id and words) when another holds
    // it. The file is closed then.
    static std::unique_ptr<FileLock> take(std::intptr_t file, bool found, bool writable, const std::string& words,
                                           long& holder, std::string& held_words);
    bool found_ = false;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace mb
