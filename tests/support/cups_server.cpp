/*
 * Runs a private CUPS scheduler for tests, with its configuration, spool, state and logs in a
 * temporary folder. The constructor lays out that folder and calls start(), which forks cupsd,
 * points the process's CUPS_SERVER at its socket and waits until it answers. The command-line
 * tools run afterwards, such as lpadmin in add_queue(), reach this scheduler through that
 * variable. kill() leaves the folder in place, so start() can bring the scheduler up again on the
 * same files, while pause() and resume() freeze and continue it.
 */
#include "cups_server.hpp"

#include <fcntl.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "printers/process.hpp"

extern char** environ;

namespace mbtest {

CupsServer::CupsServer(const std::vector<std::string>& backends) {
    namespace fs = std::filesystem;
    const fs::path d = dir_.path();
    for (const char* sub : {"spool", "cache", "state", "log", "tmp", "conf"}) fs::create_directories(d / sub);
    std::string server_bin;
    if (!backends.empty()) {
        // A program folder of its own: the system's, with these backends beside the system's.
        const fs::path system = "/usr/lib/cups", bin = d / "bin";
        fs::create_directories(bin / "backend");
        // `backend` is left out here and made as a real folder, so that entries can be added to it
        // without touching the system's.
        for (const auto& entry : fs::directory_iterator(system))
            if (entry.path().filename() != "backend") fs::create_symlink(entry.path(), bin / entry.path().filename());
        for (const auto& entry : fs::directory_iterator(system / "backend"))
            fs::create_symlink(entry.path(), bin / "backend" / entry.path().filename());
        // Copied, not linked: the scheduler runs only programs that root owns in folders others cannot write.
        for (const std::string& b : backends) {
            const fs::path to = bin / "backend" / fs::path(b).filename();
            fs::copy_file(b, to, fs::copy_options::overwrite_existing);
            // Executable by everyone: CUPS runs a backend as root when others may not execute it,
            // and as its unprivileged user otherwise.
            fs::permissions(to, fs::perms(0755));
        }
        ::chmod(bin.c_str(), 0755);
        ::chmod((bin / "backend").c_str(), 0755);
        server_bin = "\nServerBin " + bin.string();
    }
    // The backends run as the lp user and must reach the spooled files.
    ::chmod(d.c_str(), 0755);
    ::chmod((d / "spool").c_str(), 0710);
    // A Unix socket in the test's own folder needs no port, so it cannot clash with a scheduler
    // already on the machine. The system limits such paths to about a hundred characters.
    socket_ = (d / "cups.sock").string();
    // No authentication and an open policy, so lpadmin can change queues without a password.
    write_file(d / "conf" / "cupsd.conf",
               "Listen " + socket_ +
                   "\nLogLevel warn\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
                   "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                   "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                   "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    write_file(d / "conf" / "cups-files.conf",
               "ServerRoot " + (d / "conf").string() + "\nRequestRoot " + (d / "spool").string() + "\nCacheDir " +
                   (d / "cache").string() + "\nStateDir " + (d / "state").string() + "\nTempDir " +
                   (d / "tmp").string() + "\nErrorLog " + (d / "log" / "error_log").string() + "\nAccessLog " +
                   (d / "log" / "access_log").string() + "\nPageLog " + (d / "log" / "page_log").string() +
                   "\nSandboxing Relaxed" + server_bin + "\n");
    start();
}

void CupsServer::start() {
    namespace fs = std::filesystem;
    const fs::path d = dir_.path();
    const std::string conf = (d / "conf" / "cupsd.conf").string();
    const std::string files = (d / "conf" / "cups-files.conf").string();
    // -f keeps cupsd in the foreground, so the forked process stays the scheduler and pid_ is the
    // one to signal and wait for. The array points into `conf` and `files`, which must live until
    // the exec.
    const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    // The scheduler must not outlive a test that crashes, nor hold the test runner's output open.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start /usr/sbin/cupsd");
    // If the exec fails, the child leaves by _exit, which runs none of the parent's destructors or
    // exit handlers; the parent learns of it when the wait below runs out.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::execve(argv[0], const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    // 200 rounds of 50 ms make about 10 seconds, plus the time lpstat takes. The socket file alone
    // does not prove that the scheduler answers, so lpstat has to confirm it.
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(socket_)) {
            auto r = mb::run_process({"lpstat", "-r"}, true, std::chrono::seconds(5));
            if (r.exit_status == 0 && r.out.find("scheduler is running") != std::string::npos) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The log goes into the message because it lies in the temporary folder.
    throw std::runtime_error("cupsd did not come up: " + read_file(d / "log" / "error_log"));
}

void CupsServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second kill(), pause(), resume() and the destructor's wait skip a process already
    // reaped, whose number may be reused.
    pid_ = -1;
    std::error_code ec;
    // SIGKILL gives cupsd no chance to remove its socket, and start() looks for that file as the
    // first sign of life.
    std::filesystem::remove(socket_, ec);
    // Its backends live on, trying their printers for ever: they go too.
    mb::run_process({"pkill", "-KILL", "-f", dir_.path().string()}, false, std::chrono::seconds(5));
}

// The socket stays while the process is stopped, so clients wait for an answer instead of being
// refused.
void CupsServer::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void CupsServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

CupsServer::~CupsServer() {
    // A stopped process does not act on SIGTERM until it is continued, so the wait below would
    // hang after pause().
    resume();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Done even after kill(), as pid_ does not matter here: the match is on the folder's path in
    // the command line.
    mb::run_process({"pkill", "-KILL", "-f", dir_.path().string()}, false, std::chrono::seconds(5));
}

void CupsServer::add_queue(const std::string& name, const std::string& uri, const std::vector<std::string>& options) {
    // -E must follow -p: there it enables the queue and lets it accept jobs, while ahead of it
    // lpadmin takes it as a request for encryption.
    std::vector<std::string> args = {"lpadmin", "-p", name, "-v", uri, "-E"};
    args.insert(args.end(), options.begin(), options.end());
    auto r = mb::run_process(args, false, std::chrono::seconds(20));
    if (r.exit_status != 0) throw std::runtime_error("lpadmin failed for " + name);
}

}  // namespace mbtest
