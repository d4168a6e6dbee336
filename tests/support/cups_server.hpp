#pragma once
// A private cupsd for tests: its own folders and socket, reached through CUPS_SERVER by lp and lpstat.
#include <string>
#include <vector>
#include <sys/types.h>

#include "temp_dir.hpp"

namespace mbtest {

class CupsServer {
public:
    // Throws when cupsd cannot be started. `backends`: programs of the project's the scheduler runs beside
    // its own, each under its file name (a queue's device URI scheme).
    explicit CupsServer(const std::vector<std::string>& backends = {});
    ~CupsServer();
    // A raw queue whose device is `uri`, for example socket://127.0.0.1:PORT; more lpadmin options after.
    void add_queue(const std::string& name, const std::string& uri, const std::vector<std::string>& options = {});
    // The scheduler dies (SIGKILL), as a crash or an upgrade leaves it, and starts again on its own folders.
    void kill();
    void start();
    // The scheduler stalls (SIGSTOP), and goes on (SIGCONT).
    void pause();
    void resume();
    const std::string& socket_path() const { return socket_; }

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace mbtest
