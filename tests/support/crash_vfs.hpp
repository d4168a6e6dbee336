#pragma once
// A SQLite VFS over the system's one that keeps what is written in memory until its file is synced, as a
// disk's cache does, and can lose it: a crash at a chosen sync drops everything not synced yet and fails
// every later call, as a power cut would. After reset() (the machine back on) the files hold exactly what
// was synced. The main database and its WAL go through it; the WAL index is rebuilt from the WAL after a
// crash, as SQLite does after a reboot.
#include <string>

namespace mbtest {

class CrashVfs {
public:
    static constexpr const char* NAME = "mb-crash";
    // Registered (not as the default) on first use.
    static CrashVfs& instance();

    // The `n`-th sync from now crashes instead (0: none does).
    void crash_at_sync(int n);
    // Syncs made since the last reset.
    int syncs() const;
    bool crashed() const;
    // Power back: what was not synced is gone, the WAL index with it; nothing crashes until asked again.
    void reset();

private:
    CrashVfs();
};

}  // namespace mbtest
