#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "printers/connection.hpp"

using namespace std::chrono_literals;

namespace {

std::string payload(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// A loopback listener that accepts one connection and does what the test says with it.
class Listener {
public:
    explicit Listener(int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
    }
    ~Listener() {
        join();
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    int port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    void read_all() {
        thread_ = std::thread([this] {
            client_ = accept_within(5000);
            if (client_ < 0) return;
            char buf[65536];
            for (;;) {
                pollfd p{client_, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) break;
                ssize_t n = ::read(client_, buf, sizeof buf);
                if (n <= 0) break;
                received.append(buf, static_cast<std::size_t>(n));
            }
            ::close(client_);
            client_ = -1;
        });
    }
    void accept_never_read() {
        thread_ = std::thread([this] { client_ = accept_within(5000); });
    }
    void accept_and_reset() {
        thread_ = std::thread([this] {
            int c = accept_within(5000);
            if (c < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            linger l{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(c);
        });
    }

    std::string received;

private:
    int accept_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }
    int fd_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const mb::PrinterError& e) {
        return e.what();
    }
    return "";
}

TEST(TcpConnection, DeliversBytesUnchangedAndHalfCloses) {
    const std::string data = payload(300000);
    Listener l;
    l.read_all();
    auto c = mb::open_tcp("127.0.0.1", l.port(), 10);
    c->write(data);
    auto t0 = std::chrono::steady_clock::now();
    c->close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // the peer saw EOF and hung up at once
    l.join();
    EXPECT_EQ(l.received, data);
}

TEST(TcpConnection, RefusedPortGivesConnectionRefused) {
    int port;
    { Listener l; port = l.port(); }
    std::string err = error_of([&] { mb::open_tcp("127.0.0.1", port, 2); });
    EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
    EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
}

TEST(TcpConnection, ListenerThatNeverReadsTimesOut) {
    Listener l(4096);
    l.accept_never_read();
    auto c = mb::open_tcp("127.0.0.1", l.port(), 0.3);
    auto t0 = std::chrono::steady_clock::now();
    std::string err = error_of([&] { c->write(payload(64 << 20)); });
    EXPECT_NE(err.find("took no data for 0.3 s"), std::string::npos) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    c->close();
}

TEST(TcpConnection, ListenerThatClosesEarlyFailsTheWrite) {
    Listener l;
    l.accept_and_reset();
    auto c = mb::open_tcp("127.0.0.1", l.port(), 2);
    std::this_thread::sleep_for(400ms);
    std::string err = error_of([&] {
        for (int i = 0; i < 50; ++i) c->write(payload(1 << 20));
    });
    EXPECT_NE(err.find("write failed"), std::string::npos) << err;
    c->close();
}

TEST(TcpConnection, UnknownHostFails) {
    std::string err = error_of([] { mb::open_tcp("no-such-host.invalid", 9100, 2); });
    EXPECT_NE(err.find("Cannot connect to no-such-host.invalid:9100"), std::string::npos) << err;
}

class Pty : public ::testing::Test {
protected:
    int master = -1, slave = -1;
    std::string path;
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        path = ::ttyname(slave);
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
    }
    void TearDown() override {
        ::close(master);
        ::close(slave);
    }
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
};

TEST_F(Pty, SerialDeliversBytesUnchanged) {
    const std::string data = payload(20000);
    std::string got;
    std::thread reader([&] { got = read_master(data.size()); });
    auto c = mb::open_serial(path, 9600, 1);
    c->write(data);
    c->close();
    reader.join();
    EXPECT_EQ(got, data);
}

TEST_F(Pty, SerialInactivityTimesOut) {
    auto c = mb::open_serial(path, 9600, 0.3);
    std::string err = error_of([&] { c->write(payload(4 << 20)); });
    EXPECT_NE(err.find("took no data for 0.3 s"), std::string::npos) << err;
    c->close();
}

TEST(SerialConnection, MissingDeviceSaysSo) {
    std::string err = error_of([] { mb::open_serial("/dev/no-such-serial-port", 9600, 1); });
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST(UsbConnection, AbsentDeviceGivesAClearError) {
    std::string err = error_of([] { mb::open_usb(0xFFFE, 0x1234, 0); });
    EXPECT_TRUE(err.find("USB printer fffe:1234 not found") != std::string::npos ||
                err.find("USB is not available") != std::string::npos)
        << err;
}

}  // namespace
