#include <fcntl.h>
#include <sys/file.h>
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

std::unique_ptr<FileLock> FileLock::try_lock(const std::filesystem::path& path, long& holder) {
    holder = 0;
    bool found = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        found = false;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    // flock belongs to this open file: the kernel drops it when the process dies, and a second open in
    // this same process is refused like any other.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) holder = std::strtol(buf, nullptr, 10);
        ::close(fd);
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the number; only the message of a second process would lack it.
    }
    std::unique_ptr<FileLock> lock(new FileLock());
    lock->found_ = found;
    lock->handle_ = std::make_unique<Handle>();
    lock->handle_->fd = fd;
    return lock;
}

FileLock::~FileLock() {
    if (handle_ && handle_->fd >= 0) ::close(handle_->fd);
}

}  // namespace mb
