/*
 * Sends print jobs through a PrinterWorker, and straight through open_tcp, to loopback listeners
 * and a pseudo-terminal, and checks the bytes that arrive, the wording of failures and whether a
 * failure admits that paper may have come out. The Manual tests fill one Settings object first and
 * then create a worker over it, so the settings choose the connection. LatePrinter plays the
 * awkward network printer: it starts late, resets mid-job or resets after reading, on a thread of
 * its own. Timing carries the meaning in those tests: the sleeps decide whether a connection is
 * refused, cut off or completed. The parsers for ids and whole numbers and the bounded name lookup
 * are tested without a printer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "error_text.hpp"
#include "loopback_listener.hpp"
#include "printers/connection.hpp"
#include "printers/print_job.hpp"
#include "printers/transport.hpp"
#include "pty_pair.hpp"
#include "wake_limit.hpp"
#include "watcher/printer_worker.hpp"

using mb::Json;

namespace {

using mbtest::error_of;

// Holds each byte value from 0 to 255 once, then a short text: 266 bytes in all. A path that stops
// at a zero byte, translates line ends or swallows serial flow control characters would fail the
// comparison.
std::string job() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s + "\x1b@receipt\n";
}

// GoogleTest builds a new fixture for each test, so settings do not leak from one test to the
// next; within a test, all workers share cfg.
class Manual : public ::testing::Test {
protected:
    std::shared_ptr<mb::Settings> cfg = std::make_shared<mb::Settings>();
    // Creates a new worker on each call. With the default empty list no key is in the printer
    // table, which is what sends these jobs to the manual connection.
    std::shared_ptr<mb::PrinterWorker> worker(std::vector<mb::DiscoveredPrinter> printers = {}) {
        return mb::PrinterWorker::create(cfg, std::make_shared<mb::LogQueue>(), printers);
    }
};

TEST_F(Manual, NetworkKindWhateverItsCase) {
    for (const char* kind : {"Network", "NETWORK", "network"}) {
        mbtest::Listener l;
        // Reading has to be under way before the send, and join() comes before `received` is
        // looked at, because the two sides run at the same time.
        l.read_all();
        cfg->set("manual_kind", kind);
        cfg->set("network_host", "127.0.0.1");
        cfg->set("network_port", std::to_string(l.port()));  // text of a whole number counts
        worker()->_send_bytes_to("", job());
        l.join();
        EXPECT_EQ(l.received, job()) << kind;
    }
}

TEST_F(Manual, SerialKind) {
    mbtest::PtyPair pty;
    cfg->set("manual_kind", "SERIAL");
    cfg->set("serial_port", pty.path);
    cfg->set("serial_baudrate", 19200);
    std::string got;
    // The reader runs beside the send so that the line is drained while the job goes down it;
    // `got` belongs to that thread until the join.
    std::thread reader([&] { got = pty.read_master(job().size()); });
    worker()->_send_via_manual(job());
    reader.join();
    EXPECT_EQ(got, job());
}

TEST_F(Manual, KeysOutsideThePrinterTableGoToTheManualConnection) {
    mbtest::Listener l;
    l.read_all();
    cfg->set("manual_kind", "Network");
    cfg->set("network_host", "127.0.0.1");
    // A number here, where the test of the network kind stores text: both forms must be accepted.
    cfg->set("network_port", l.port());
    // A stored USB key whose printer was not discovered is never opened by the ids in the key.
    worker()->_send_bytes_to("usb:0483:5743", job());
    l.join();
    EXPECT_EQ(l.received, job());
}

TEST_F(Manual, ErrorsReachTheCallerUnchanged) {
    struct Case {
        Json kind;
        std::vector<std::pair<std::string, Json>> settings;
        std::string starts_with;
    };
    // A kind is lower-cased before it is compared or reported, and an empty or null kind means
    // USB. Ids are trimmed and lower-cased too: " 0XFFFE " is reported as fffe. A port of 1.0
    // counts as the whole number 1.
    const std::vector<Case> cases = {
        {Json("Bluetooth"), {}, "Unknown manual printer kind: bluetooth"},
        {Json("USB"), {{"usb_vendor_id", "xyz"}}, "usb_vendor_id \"xyz\" is not a hexadecimal USB id"},
        {Json("usb"), {{"usb_product_id", "0x"}}, "usb_product_id \"0x\" is not a hexadecimal USB id"},
        {Json(""), {{"usb_vendor_id", " 0XFFFE "}, {"usb_product_id", "1234"}}, "USB printer fffe:1234 not found"},
        {Json(), {{"usb_vendor_id", "fffe"}, {"usb_product_id", "0x1234"}}, "USB printer fffe:1234 not found"},
        {Json("Network"), {{"network_port", "91OO"}}, "network_port \"91OO\" is not a whole number"},
        {Json("Network"), {{"network_host", "127.0.0.1"}, {"network_port", 1}}, "Cannot connect to 127.0.0.1:1: Connection refused"},
        {Json("Network"), {{"network_host", "127.0.0.1"}, {"network_port", 1.0}}, "Cannot connect to 127.0.0.1:1: Connection refused"},
        {Json("Network"), {{"network_host", "  "}}, "No network printer host is set (network_host is empty)"},
        {Json("Network"), {{"network_host", nullptr}}, "network_host null is not a host name"},
        {Json("Network"), {{"network_host", 10}}, "network_host 10 is not a host name"},
        {Json("Serial"), {{"serial_port", "/dev/no-such-tty"}}, "Cannot open serial port /dev/no-such-tty: No such file or directory"},
        {Json("Serial"), {{"serial_baudrate", "fast"}}, "serial_baudrate \"fast\" is not a whole number"},
    };
    // A refused connection is otherwise tried again until the wake limit runs out; zero lets the
    // two cases on port 1 fail without that wait.
    mbtest::WakeLimit no_waiting(0);
    for (const auto& c : cases) {
        // Starts each case from the defaults, so a bad value from an earlier case, such as the
        // vendor id "xyz", cannot cause the error of a later one.
        cfg->replace(mb::DEFAULT_CONFIG());
        cfg->set("manual_kind", c.kind);
        for (const auto& [k, v] : c.settings) cfg->set(k, v);
        std::string err = error_of([&] { worker()->_send_bytes_to("", job()); });
        // Compares the beginning alone; an error may say more after the expected words.
        EXPECT_EQ(err.rfind(c.starts_with, 0), 0u) << err;
    }
}

// A port on loopback that nobody listens on yet.
int free_port() {
    // listen_loopback fills in the number, and closing its socket at once leaves a port that
    // refuses connections until something listens there again.
    int port = 0;
    ::close(mbtest::listen_loopback(port, 1));
    return port;
}

// Starts listening on `port` after `delay`, then takes connections until stopped, counting them.
// With `reset_after`, each connection is reset that long after it was taken instead of read.
class LatePrinter {
public:
    // `reset_after`: it takes the connection and resets it that long after, read or not. `reset_when_read`:
    // it reads the whole printout, then resets instead of hanging up.
    LatePrinter(int port, std::chrono::milliseconds delay, std::chrono::milliseconds reset_after = {},
                bool reset_when_read = false) {
        // The settings are captured by value because the constructor returns while the thread
        // still needs them.
        thread_ = std::thread([this, port, delay, reset_after, reset_when_read] {
            // The socket is made after the delay, so earlier attempts are refused rather than
            // queued.
            std::this_thread::sleep_for(delay);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<unsigned short>(port));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return;
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                // Wakes at least every 50 ms to look at stop_; a plain blocking accept would leave
                // the destructor waiting for a connection that never comes.
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(fd, nullptr, nullptr);
                // Counted before the connection's fate is decided, so a repeated send shows up
                // even if it is reset.
                ++connections;
                // Zero, the default, means no early reset: the connection is read to its end
                // instead.
                if (reset_after.count() > 0) {
                    std::this_thread::sleep_for(reset_after);
                    // Lingering for zero seconds makes close() send a reset instead of an orderly
                    // end of stream.
                    linger l{1, 0};
                    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    ::close(c);
                    continue;
                }
                std::string got = mbtest::read_to_end(c);
                if (reset_when_read) {
                    linger l{1, 0};
                    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                }
                ::close(c);
                // The bytes are recorded after the close, so a sender may finish shortly before
                // bytes() shows them.
                std::lock_guard lk(mu_);
                received += got;
            }
            ::close(fd);
        });
    }
    ~LatePrinter() {
        // The flag must be set before the join, or the accept loop would not end.
        stop_ = true;
        thread_.join();
    }
    std::string bytes() {
        std::lock_guard lk(mu_);
        return received;
    }
    std::atomic<int> connections{0};

private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string received;
    std::thread thread_;
};

TEST_F(Manual, ANetworkPrinterThatIsWakingUpIsWaitedFor) {
    cfg->set("manual_kind", "Network");
    cfg->set("network_host", "127.0.0.1");
    {
        const int port = free_port();
        // Refused attempts do not reach accept, so the expected count of one connection holds
        // however often the worker tried during these five seconds.
        LatePrinter late(port, std::chrono::seconds(5));  // as a printer still booting
        cfg->set("network_port", port);
        EXPECT_EQ(error_of([&] { worker()->_send_bytes_to("", job()); }), "<no error>");
        // Allows up to 2 s (100 times 20 ms) for the printer's thread to record what it read.
        for (int i = 0; i < 100 && late.bytes().size() < job().size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(late.bytes(), job()) << "printed once, whole";
        EXPECT_EQ(late.connections, 1);
    }
    {
        mbtest::WakeLimit short_wait(2);
        cfg->set("network_port", free_port());
        const std::string err = error_of([&] { worker()->_send_bytes_to("", job()); });
        EXPECT_NE(err.find("Connection refused (still not ready after 2 s)"), std::string::npos) << err;
    }
}

TEST_F(Manual, NoTryAgainOnceBytesWereWritten) {
    // A printer that takes the connection, then hangs up mid-job: the send fails and is not repeated.
    const int port = free_port();
    LatePrinter hangs_up(port, std::chrono::milliseconds(0), /*reset_after=*/std::chrono::milliseconds(100));
    // Lets the printer start listening first, so that the send meets a connection and not a
    // refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cfg->set("manual_kind", "Network");
    cfg->set("network_host", "127.0.0.1");
    cfg->set("network_port", port);
    // 64 MiB is far more than the socket buffers take, so the write is still going on when the
    // reset comes after 100 ms.
    const std::string err = error_of([&] { worker()->_send_bytes_to("", std::string(64 << 20, 'x')); });
    EXPECT_NE(err.find("write failed"), std::string::npos) << err;
    // Leaves time for a wrongly repeated send to be accepted and counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hangs_up.connections, 1);
}

// Once bytes went, the printer may have printed them: the failure says so, and the next copy is marked.
// Before the first byte, it did not print.
TEST_F(Manual, AFailureAfterTheFirstByteMayHavePrinted) {
    cfg->set("manual_kind", "Network");
    cfg->set("network_host", "127.0.0.1");
    struct Case {
        const char* name;
        std::chrono::milliseconds reset_after;
        bool reset_when_read;
        std::size_t size;
        bool may_print;
    };
    // A size of 0 stands for no printer at all: nothing listens, the connection is refused and no
    // byte is written.
    for (const Case& c : {Case{"takes it all, then resets", {}, true, 4096, true},
                          Case{"resets mid-job", std::chrono::milliseconds(100), false, 64u << 20, true},
                          Case{"refuses", {}, false, 0, false}}) {
        SCOPED_TRACE(c.name);
        const int port = free_port();
        std::optional<LatePrinter> printer;
        if (c.size) printer.emplace(port, std::chrono::milliseconds(0), c.reset_after, c.reset_when_read);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cfg->set("network_port", port);
        mbtest::WakeLimit short_wait(0);
        try {
            worker()->_send_bytes_to("", c.size ? std::string(c.size, 'x') : job());
            ADD_FAILURE() << "the send succeeded";
        } catch (const mb::PrintFailure& e) {
            // Both cases that wrote bytes must end here, since the handler below fails them. The
            // caller relies on the flag, the operator on the words.
            EXPECT_EQ(e.may_print, c.may_print) << e.what();
            EXPECT_NE(std::string(e.what()).find("it may have printed"), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.may_print) << e.what();
        }
    }
}

TEST(TcpClose, AResetBeforeTheHalfCloseIsAFailure) {
    // The whole printout fits in our send buffer, so the write succeeds; the printer drops the line
    // before we hang up. Nothing says it printed, so closing must not report success.
    const int port = free_port();
    LatePrinter drops(port, std::chrono::milliseconds(0), /*reset_after=*/std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto conn = mb::open_tcp("127.0.0.1", port, 5);
    conn->write(job());
    // Longer than the 50 ms before the reset, so the reset has arrived by the time close() runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THROW(conn->close(), mb::PrinterReset);
}

TEST(HexIds, EitherCaseWithOrWithoutPrefix) {
    // Leading zeros may be missing or surplus: "483" and "000483" give the same id.
    for (const char* t : {"0x0483", "0483", "0X483", " 483 ", "0x0483\t", "0x00483", "000483"})
        EXPECT_EQ(mb::parse_hex_id(Json(t), "id"), 0x0483) << t;
    EXPECT_EQ(mb::parse_hex_id(Json("0x0000"), "id"), 0);
    // An id must be text of at most 16 bits: the number 1155 is refused although it equals 0x483,
    // and "0x10000" is one too large.
    for (const Json& bad : {Json("xyz"), Json(""), Json("0x"), Json("12345"), Json("0x10000"), Json(1155), Json("-1")})
        EXPECT_THROW(mb::parse_hex_id(bad, "id"), std::invalid_argument) << bad.dump();
    EXPECT_EQ(mb::parse_whole(Json(9100), "p"), 9100);
    EXPECT_EQ(mb::parse_whole(Json(" 9600 "), "p"), 9600);
    EXPECT_EQ(mb::parse_whole(Json(9100.0), "p"), 9100);
    EXPECT_EQ(mb::parse_whole(Json("9100.0"), "p"), 9100);
    // 1e12 is whole but does not fit an int, and true is not taken as 1.
    for (const Json& bad : {Json(9.5), Json("9100.5"), Json("1e3x"), Json("inf"), Json(""), Json(1e12), Json(true)})
        EXPECT_THROW(mb::parse_whole(bad, "p"), std::invalid_argument) << bad.dump();
}

TEST(TcpOpen, AStuckNameLookupIsBoundedByTheTimeOut) {
    mb::set_name_lookup([](const std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::vector<std::string>{"127.0.0.1"};
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::string err = error_of([] { mb::open_tcp("stuck.example", 9100, 0.3); });
    const auto took = std::chrono::steady_clock::now() - t0;
    // The replacement stays in force until it is reset, and would otherwise answer the lookups of
    // later tests.
    mb::set_name_lookup(nullptr);
    EXPECT_EQ(err, "Cannot connect to stuck.example:9100: name lookup timed out");
    EXPECT_LT(took, std::chrono::milliseconds(2500));  // far below the lookup's 3 s
    EXPECT_EQ(error_of([] { mb::open_tcp("", 9100, 0.3); }), "No printer host name or address is set");
}

TEST(UsbByKey, AbsentDiscoveredPrinterFailsWithThePrefix) {
    auto cfg = std::make_shared<mb::Settings>();
    // Both keys are in the table, so the jobs go to USB and not to the manual connection. The
    // second entry carries no vid or pid, and the digits in its key do not make up for them.
    auto w = mb::PrinterWorker::create(
        cfg, std::make_shared<mb::LogQueue>(),
        {mb::DiscoveredPrinter("usb:fffe:1234", "Gone  [fffe:1234]", "usb", Json{{"vid", 0xfffe}, {"pid", 0x1234}}),
         mb::DiscoveredPrinter("usb:0000:0000", "No ids", "usb")});
    std::string err = error_of([&] { w->_send_bytes_to("usb:fffe:1234", job()); });
    EXPECT_EQ(err.rfind("USB print failed: ", 0), 0u) << err;
    err = error_of([&] { w->_send_bytes_to("usb:0000:0000", job()); });
    EXPECT_EQ(err, "USB print failed: the printer's vendor and product ids are missing");
}

}  // namespace
