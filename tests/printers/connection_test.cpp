/*
 * Exercises the printer connections without a printer: TCP against a loopback listener, serial
 * against a pseudo-terminal, and USB only with a device that is absent. The tests check that bytes
 * arrive unchanged, that a peer which stops reading ends in a time-out, and that errors name their
 * cause.
 */
#include <gtest/gtest.h>


#include <atomic>
#include <thread>

#include "error_text.hpp"
#include "loopback_listener.hpp"
#include "pty_pair.hpp"
#include "printers/connection.hpp"

using namespace std::chrono_literals;

namespace {

using mbtest::Listener;

// Since 7 is odd, the bytes run through all 256 values before repeating, zero and newline
// included. Any translation of control characters on the way would show.
std::string payload(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

using mbtest::error_of;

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
    EXPECT_TRUE(l.received == data) << l.received.size() << " of " << data.size() << " bytes";
}

TEST(TcpConnection, RefusedPortGivesConnectionRefused) {
    // The listener lives only for the inner block; afterwards its port number is known but nobody
    // listens there.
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
    // 64 MiB is more than the socket buffers take in, so with no reader the write must stall.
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
        // A single write can succeed by merely filling the kernel's buffer, so it is repeated
        // until the dropped connection surfaces.
        for (int i = 0; i < 50; ++i) c->write(payload(1 << 20));
    });
    EXPECT_NE(err.find("write failed"), std::string::npos) << err;
    EXPECT_THROW(c->close(), mb::PrinterReset) << "closing says the printer dropped the line";
}

TEST(TcpConnection, UnknownHostFails) {
    // The .invalid domain is reserved and never resolves.
    std::string err = error_of([] { mb::open_tcp("no-such-host.invalid", 9100, 2); });
    EXPECT_NE(err.find("Cannot connect to no-such-host.invalid:9100"), std::string::npos) << err;
}

class Pty : public ::testing::Test {
protected:
    mbtest::PtyPair pty;
    // Refers into pty, which therefore has to be declared first.
    const std::string& path = pty.path;
    std::string read_master(std::size_t n) { return pty.read_master(n); }
};

TEST_F(Pty, SerialDeliversBytesUnchanged) {
    const std::string data = payload(20000);
    std::string got;
    // Reads while the main thread writes: a pseudo-terminal buffers far less than 20000 bytes, so
    // without a reader the write would time out.
    std::thread reader([&] { got = read_master(data.size()); });
    auto c = mb::open_serial(path, 9600, 1);
    c->write(data);
    c->close();
    reader.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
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
    // The ids appear as lowercase hexadecimal, as the arguments were given.
    EXPECT_EQ(err, "USB printer fffe:1234 not found (is it plugged in and switched on?)");
}

}  // namespace
