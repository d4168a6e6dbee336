#pragma once
// A pseudo-terminal pair standing in for a serial printer: the agent opens `path`, the test reads `master`.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace mbtest {

class PtyPair {
public:
    PtyPair() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path = ::ttyname(slave);
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
    }
    ~PtyPair() {
        ::close(master);
        ::close(slave);
    }
    // Reads until `n` bytes came or nothing came for 3 s.
    std::string read_master(std::size_t n) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            ssize_t k = ::read(master, buf, sizeof buf);
            if (k <= 0) break;
            got.append(buf, static_cast<std::size_t>(k));
        }
        return got;
    }

    int master = -1, slave = -1;
    std::string path;
};

}  // namespace mbtest
