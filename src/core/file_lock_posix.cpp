#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/file_lock.hpp"

namespace mb {

struct FileLock::Handle {
    int fd = -1;
};

std::unique_ptr<FileLock> FileLock::take(std::intptr_t file, bool found, bool writable, const std::string& words,
                                         long& holder, std::string& held_words) {
    const int fd = static_cast<int>(file);
    // flock belongs to this open file: the kernel drops it when the process dies, and a second open in
    // this same process is refused like any other.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[512] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) {
            const std::string text(buf, static_cast<std::size_t>(n));
            holder = std::strtol(text.c_str(), nullptr, 10);
            if (const auto nl = text.find('\n'); nl != std::string::npos) held_words = text.substr(nl + 1);
            while (!held_words.empty() && (held_words.back() == '\n' || held_words.back() == '\r')) held_words.pop_back();
        }
        ::close(fd);
        return nullptr;
    }
    if (writable) {
        const std::string text = std::to_string(::getpid()) + "\n" + (words.empty() ? "" : words + "\n");
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            // The lock holds without the number; only the message of a second process would lack it.
        }
    }
    std::unique_ptr<FileLock> lock(new FileLock());
    lock->found_ = found;
    lock->handle_ = std::make_unique<Handle>();
    lock->handle_->fd = fd;
    return lock;
}

std::unique_ptr<FileLock> FileLock::try_lock(const std::filesystem::path& path, long& holder) {
    holder = 0;
    bool found = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        found = false;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::string ignored;
    return take(fd, found, true, "", holder, ignored);
}

std::unique_ptr<FileLock> FileLock::try_lock_for_everyone(const std::filesystem::path& path, const std::string& words,
                                                          long& holder, std::string& held_words) {
    holder = 0;
    held_words.clear();
    bool found = true, writable = true;
    int fd = -1;
    // Two that start together: the one that did not make it opens the other's.
    for (int round = 0; round < 2 && fd < 0; ++round) {
        found = writable = true;
        // Never through a link: in a folder every user can write, one could point it anywhere.
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            // Another user's agent made it; a lock on a read-only opening excludes as well.
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0 && errno == ENOENT) {
            found = false;
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            // Readable by the agents of every user whatever this process's umask; only its maker writes it.
            if (fd >= 0) ::fchmod(fd, 0644);
            else if (errno != EEXIST) break;
        }
    }
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path.string() + " is not a file");
    }
    return take(fd, found, writable, words, holder, held_words);
}

FileLock::~FileLock() {
    if (handle_ && handle_->fd >= 0) ::close(handle_->fd);
}

}  // namespace mb
