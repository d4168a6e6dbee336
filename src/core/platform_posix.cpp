/*
 * Answers the portable platform questions with POSIX calls and does the file writing that must
 * survive errors and crashes. Both append_to_file and replace_file_atomically send their bytes
 * through write_all; the first reports failure as false, the second cleans up and throws. Queries
 * about the system fall back to a plain value instead of failing. The home directory, kept after
 * its first lookup, is the one piece of state held here.
 */
#include "core/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace mb {

namespace {
std::filesystem::path lookup_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

// write may take fewer bytes than offered: if 4 of 10 go, p moves on by 4 and the next turn offers
// the other 6. On failure errno is left for the caller to read.
bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal that came before any byte moved is no failure; the same bytes are offered
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

std::uint64_t file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The lowest bit is set so that an existing file never gives 0, which means that nothing is
    // there.
    return ((static_cast<std::uint64_t>(st.st_dev) << 40) ^ static_cast<std::uint64_t>(st.st_ino)) | 1;
}

long current_pid() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) {
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but
    // belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool has_display() {
    if (IS_MAC) return true;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

const std::filesystem::path& home_dir() {
    static const std::filesystem::path h = lookup_home();
    return h;
}

std::string computer_name() {
    char name[256] = {};
    // The size passed leaves out the last zero byte, so even a name cut short stays terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return "this computer";
    return name;
}

std::string user_name() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    return "user " + std::to_string(::geteuid());
}

std::filesystem::path shared_lock_dir() {
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        struct stat st {};
        // Lock files must be created here, which takes write and search permission; a folder
        // closed to this user is passed over.
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK | X_OK) == 0) return dir;
    }
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec);
}

std::string os_system_name() {
    utsname u{};
    return uname(&u) == 0 ? u.sysname : "Unknown";
}

std::string os_release() {
    utsname u{};
    return uname(&u) == 0 ? u.release : "";
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // The mode given to open counts only for a new file. An existing 0644 becomes 0600 here, since
    // the mask keeps the owner's bits alone.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, st.st_mode & 0700);
    bool ok = write_all(fd, bytes);
    // close comes first in the condition, so the descriptor is released even when the write
    // failed.
    return ::close(fd) == 0 && ok;
}

void keep_private(const std::filesystem::path& path, bool create) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (!create) return;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        return;
    }
    if (st.st_mode & 077) ::chmod(path.c_str(), st.st_mode & 0700);
}

void replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    auto fail = [&](const std::string& what, int err) {
        throw std::runtime_error(what + " " + target.string() + ": " + std::strerror(err));
    };
    // The temporary file shares the target's folder because rename cannot cross file systems.
    // mkstemp fills in the X's in place.
    std::string tmpl = target.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail("Cannot write", errno);
    // The bytes must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        // errno is saved first, as close and unlink may overwrite it.
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        fail("Cannot write", err);
    }
    ::fchmod(fd, 0600);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        fail("Cannot write", err);
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        fail("Cannot replace", err);
    }
}

}  // namespace mb
