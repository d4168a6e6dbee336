/*
 * Puts a layer between SQLite and the system's VFS: v_open wraps each real file in a File, and
 * METHODS routes later calls on it. Reads, writes and truncations of databases, WALs and rollback
 * journals work on an in-memory image kept by path in the shared State, and x_sync is the one
 * place that copies an image to the disk. When the chosen sync is reached, x_sync sets the crashed
 * flag instead of copying, and the calls that check it then fail. reset() drops the images, so the
 * next access reads back what the disk holds. CrashVfs::instance() must run first, as it finds the
 * real VFS and registers this one.
 */
#include "crash_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>

namespace mbtest {

namespace {

// One for the whole process. Images are kept by path, not by open file, so two connections to the
// same database see each other's unsynced writes.
struct State {
    std::mutex mu;
    // Null until the CrashVfs constructor sets it; the v_ functions forward to it without a check.
    sqlite3_vfs* real = nullptr;
    // What each buffered file holds for its readers, synced or not, by path; what is synced is on disk.
    std::map<std::string, std::string> images;
    // Paths of the buffered files opened since the last reset, kept so that reset() can find the
    // WAL index files beside them.
    std::set<std::string> seen;
    // Both count from the last reset. crash_at is an absolute count, not a distance, and 0 means
    // no crash is planned.
    int syncs = 0, crash_at = 0;
    bool crashed = false;
};

State& state() {
    static State s;
    return s;
}

// SQLite allocates szOsFile bytes and hands them over as a sqlite3_file, so `base` must stay the
// first member for the casts to hold. The real VFS's own file object lies in the same allocation,
// right behind this struct.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* path;  // null: passed through unbuffered (temporary files)
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
std::string* path_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->path; }

// Under the lock: the file's image, read from the disk when first met.
std::string& image(State& s, sqlite3_file* f) {
    // The reference given back stays valid while other paths are added, since map nodes do not
    // move, but not past v_delete of this path or reset().
    const std::string& path = *path_of(f);
    auto it = s.images.find(path);
    if (it != s.images.end()) return it->second;
    std::string bytes;
    sqlite3_int64 size = 0;
    sqlite3_file* r = real_of(f);
    if (r->pMethods->xFileSize(r, &size) == SQLITE_OK && size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        if (r->pMethods->xRead(r, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK) bytes.clear();
    }
    return s.images.emplace(path, std::move(bytes)).first->second;
}

// The image is neither written out nor dropped here: a later open of the same path still sees the
// unsynced bytes, as it would from a system's cache.
int x_close(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    delete path_of(f);
    reinterpret_cast<File*>(f)->path = nullptr;
    return rc;
}

int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    if (!path_of(f)) return real_of(f)->pMethods->xRead(real_of(f), buf, amt, off);
    State& s = state();
    std::lock_guard lk(s.mu);
    if (s.crashed) return SQLITE_IOERR_READ;
    const std::string& img = image(s, f);
    const auto start = static_cast<std::size_t>(off);
    // The bytes the image can give, 0 when the read starts at or past its end. With 4096 bytes
    // held, a read of 100 at 4050 gets 46 and has the other 54 zeroed.
    const std::size_t have = start < img.size() ? std::min<std::size_t>(img.size() - start, static_cast<std::size_t>(amt)) : 0;
    if (have) std::memcpy(buf, img.data() + start, have);
    // SQLite relies on the missing tail being zero after a short read; stale bytes left there
    // could pass for content.
    if (have < static_cast<std::size_t>(amt)) {
        std::memset(static_cast<char*>(buf) + have, 0, static_cast<std::size_t>(amt) - have);
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    if (!path_of(f)) return real_of(f)->pMethods->xWrite(real_of(f), buf, amt, off);
    State& s = state();
    std::lock_guard lk(s.mu);
    if (s.crashed) return SQLITE_IOERR_WRITE;
    std::string& img = image(s, f);
    const auto start = static_cast<std::size_t>(off);
    // A write past the end fills the gap with zeros: an image of 8192 bytes, written with 4096 at
    // 12288, becomes 16384 long with zeros from 8192 to 12287.
    if (img.size() < start + static_cast<std::size_t>(amt)) img.resize(start + static_cast<std::size_t>(amt));
    std::memcpy(img.data() + start, buf, static_cast<std::size_t>(amt));
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (!path_of(f)) return real_of(f)->pMethods->xTruncate(real_of(f), size);
    State& s = state();
    std::lock_guard lk(s.mu);
    if (s.crashed) return SQLITE_IOERR_TRUNCATE;
    // Changes the image only; the file on disk keeps its old length until the next sync, so a
    // crash before that brings the cut part back.
    image(s, f).resize(static_cast<std::size_t>(size));
    return SQLITE_OK;
}

int x_sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = real_of(f);
    if (!path_of(f)) return r->pMethods->xSync(r, flags);
    State& s = state();
    std::lock_guard lk(s.mu);
    if (s.crashed) return SQLITE_IOERR_FSYNC;
    // Counted before comparing, so the first sync is number 1 and a crash_at of 0 never matches.
    // Files passed through have returned above and do not count.
    if (++s.syncs == s.crash_at) {
        // The power goes before this sync is through: nothing of it, or after it, reaches the disk.
        s.crashed = true;
        return SQLITE_IOERR_FSYNC;
    }
    const std::string& img = image(s, f);
    // The whole image is written, not just what changed, so the disk file is first cut to its
    // length and no old tail survives. The lock is held to the end, so no write can alter the
    // image between pieces.
    int rc = r->pMethods->xTruncate(r, static_cast<sqlite3_int64>(img.size()));
    // In pieces: the system's layer writes at most 128 KiB at once.
    constexpr std::size_t piece = 64 * 1024;
    // An image of 150000 bytes goes out as 65536, 65536 and 18928. The first failure ends the
    // loop, skips the real sync and is returned.
    for (std::size_t at = 0; rc == SQLITE_OK && at < img.size(); at += piece)
        rc = r->pMethods->xWrite(r, img.data() + at, static_cast<int>(std::min(piece, img.size() - at)),
                                 static_cast<sqlite3_int64>(at));
    if (rc == SQLITE_OK) rc = r->pMethods->xSync(r, flags);
    return rc;
}

// Asked of the image, because the length on disk lags behind until the next sync.
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (!path_of(f)) return real_of(f)->pMethods->xFileSize(real_of(f), size);
    State& s = state();
    std::lock_guard lk(s.mu);
    if (s.crashed) return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>(image(s, f).size());
    return SQLITE_OK;
}

int x_lock(sqlite3_file* f, int level) {
    // Locks are taken on the real file, so connections exclude each other as usual. After a crash
    // no new lock is given, but x_unlock still works, so a connection can let go and close.
    if (state().crashed) return SQLITE_IOERR_LOCK;
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
    // A size hint would grow the file on the disk behind the image's back.
    if (op == SQLITE_FCNTL_SIZE_HINT && path_of(f)) return SQLITE_OK;
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// The WAL index is not buffered: it is mapped by the real VFS. Unmapping and its locks stay usable
// after a crash, for closing.
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    if (state().crashed) return SQLITE_IOERR_SHMMAP;
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }

// Version 2: no memory-mapped reads, which would pass the images by.
const sqlite3_io_methods METHODS = {
    2,          x_close,         x_read,        x_write,   x_truncate,  x_sync,        x_file_size, x_lock,
    x_unlock,   x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map, x_shm_lock,  x_shm_barrier,
    x_shm_unmap, nullptr,        nullptr,
};

sqlite3_vfs* real() { return state().real; }

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = reinterpret_cast<File*>(f);
    // SQLite calls xClose after a failed open when pMethods is set, so it stays null until the
    // open has succeeded.
    file->base.pMethods = nullptr;
    file->path = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
    if (state().crashed) return SQLITE_CANTOPEN;
    const int rc = real()->xOpen(real(), name, file->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    // `name` is null for temporary files, which stay unbuffered.
    if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL))) {
        // Owned by this File and deleted in x_close.
        file->path = new std::string(name);
        std::lock_guard lk(state().mu);
        state().seen.insert(*file->path);
    }
    file->base.pMethods = &METHODS;
    return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    State& s = state();
    {
        std::lock_guard lk(s.mu);
        if (s.crashed) return SQLITE_IOERR_DELETE;
        // Without this, a new file under the same name would start with the deleted one's bytes.
        s.images.erase(name);
    }
    return real()->xDelete(real(), name, sync_dir);
}

int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return real()->xAccess(real(), name, flags, out); }
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return real()->xFullPathname(real(), name, n, out);
}
int v_randomness(sqlite3_vfs*, int n, char* out) { return real()->xRandomness(real(), n, out); }
int v_sleep(sqlite3_vfs*, int us) { return real()->xSleep(real(), us); }
int v_current_time(sqlite3_vfs*, double* out) { return real()->xCurrentTime(real(), out); }
int v_last_error(sqlite3_vfs*, int n, char* out) { return real()->xGetLastError(real(), n, out); }
int v_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return real()->xCurrentTimeInt64(real(), out); }

}  // namespace

CrashVfs::CrashVfs() {
    State& s = state();
    s.real = sqlite3_vfs_find(nullptr);
    // Static because SQLite keeps the pointer after registering, not a copy.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // Room for File and the real VFS's file object behind it, where v_open places it.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + s.real->szOsFile;
    vfs.mxPathname = s.real->mxPathname;
    vfs.zName = NAME;
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full_pathname;
    vfs.xRandomness = v_randomness;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_current_time;
    vfs.xGetLastError = v_last_error;
    vfs.xCurrentTimeInt64 = v_current_time64;
    sqlite3_vfs_register(&vfs, 0);
}

CrashVfs& CrashVfs::instance() {
    static CrashVfs v;
    return v;
}

void CrashVfs::crash_at_sync(int n) {
    std::lock_guard lk(state().mu);
    // Turned into an absolute count: after 3 syncs, n = 2 gives 5, so one more sync goes through
    // and the next crashes.
    state().crash_at = n ? state().syncs + n : 0;
}

int CrashVfs::syncs() const {
    std::lock_guard lk(state().mu);
    return state().syncs;
}

bool CrashVfs::crashed() const {
    std::lock_guard lk(state().mu);
    return state().crashed;
}

void CrashVfs::reset() {
    State& s = state();
    std::lock_guard lk(s.mu);
    // Must not outlive the crash: a kept image would show unsynced writes as if they had been
    // saved.
    s.images.clear();
    // The WAL index lives in shared memory: gone with the power, rebuilt from the WAL at the next open.
    for (const std::string& path : s.seen) {
        // Errors are dropped, as many of these names do not exist: a WAL's own path gets the
        // suffix too.
        std::error_code ec;
        std::filesystem::remove(path + "-shm", ec);
    }
    s.seen.clear();
    s.syncs = 0;
    s.crash_at = 0;
    s.crashed = false;
}

}  // namespace mbtest
