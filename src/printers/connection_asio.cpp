/*
 * Carries raw bytes to network and serial printers through Asio, with time limits on the waits.
 * Each connection owns an io_context that runs only inside its own calls, on the caller's thread,
 * so no handler fires between calls. Both connection classes pass their stream to the same write
 * and read helpers, which start one operation at a time through run_bounded. The exception type
 * tells the caller how far things got: not ready, failed, cut off partway, or reset after
 * everything was written. open_tcp_waking relies on this and retries on PrinterNotReady alone.
 */
#include <asio.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <atomic>
#include <thread>

#include "printers/connection.hpp"

#include "core/name_lookup.hpp"

namespace mb {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds to_ms(double seconds) {
    // Rounds up and never goes below 1 ms, so a tiny limit does not turn into none: 0 gives 1 ms,
    // 0.0015 s gives 2 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(seconds, 0.001) * 1000)));
}

std::string seconds_text(double s) {
    char buf[32];
    // %g drops needless zeros: 10.0 shows as "10", 2.5 as "2.5".
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// Runs one asynchronous operation to completion or until `limit` passes; on time-out
// `cancel` aborts it and the result is nothing.
template <class Start, class Cancel>
std::optional<std::pair<std::error_code, std::size_t>> run_bounded(asio::io_context& io, std::chrono::milliseconds limit,
                                                                     Start start, Cancel cancel) {
    std::optional<std::pair<std::error_code, std::size_t>> result;
    // A context that ran out of work stays stopped until restarted; without this, run_for would
    // return at once.
    io.restart();
    // The handler writes to a local by reference, so this function must not return while the
    // operation is pending.
    start([&](const std::error_code& ec, std::size_t n) { result.emplace(ec, n); });
    // Returns as soon as the handler has run, since no other work is queued; the full limit passes
    // only when nothing completes.
    io.run_for(limit);
    if (!result) {
        std::error_code ignored;
        cancel(ignored);
        io.restart();
        io.run();  // let the aborted handler finish
        return std::nullopt;
    }
    return result;
}

// Writes everything; fails when no byte moves for `limit`.
template <class Stream>
void write_with_progress_limit(asio::io_context& io, Stream& s, std::string_view data, double timeout_s,
                               const std::string& what) {
    // Counts the bytes the system accepted, not those printed. Each turn gets the whole limit
    // afresh, so 3000 bytes accepted 1000 at a time may wait three times. async_write_some is used
    // because it completes on partial progress, which is what the limit measures.
    std::size_t sent = 0;
    while (sent < data.size()) {
        auto r = run_bounded(
            io, to_ms(timeout_s),
            [&](auto handler) { s.async_write_some(asio::buffer(data.data() + sent, data.size() - sent), handler); },
            [&](std::error_code& ec) { s.cancel(ec); });
        if (!r) {
            const std::string why = what + " took no data for " + seconds_text(timeout_s) + " s (" + std::to_string(sent) +
                                    " of " + std::to_string(data.size()) + " bytes sent)";
            // Once a byte has gone, paper may have been marked, so the error becomes
            // PrinterCutOff. With nothing accepted it stays a plain PrinterError. A failed write
            // below follows the same split.
            if (sent > 0) throw PrinterCutOff(why);
            throw PrinterError(why);
        }
        if (r->first) {
            const std::string why = what + " write failed: " + r->first.message();
            if (sent > 0) throw PrinterCutOff(why + " (" + std::to_string(sent) + " of " + std::to_string(data.size()) + " bytes sent)");
            throw PrinterError(why);
        }
        sent += r->second;
    }
}

// One read of what is there, or 0 when nothing comes within `limit` or the line is closed.
template <class Stream>
std::size_t read_bounded(asio::io_context& io, Stream& s, char* buf, std::size_t size, std::chrono::milliseconds limit) {
    auto r = run_bounded(
        io, limit, [&](auto handler) { s.async_read_some(asio::buffer(buf, size), handler); },
        [&](std::error_code& ec) { s.cancel(ec); });
    // Silence, an error and a closed line all give 0; reading does not throw for them.
    return r && !r->first ? r->second : 0;
}

// getaddrinfo cannot be cancelled: it runs on a thread of its own, which is left to finish by
// itself when the caller's time is up.
std::vector<asio::ip::address> lookup_until(const std::string& host, Clock::time_point deadline) {
    std::error_code ec;
    // A numeric address needs no lookup and so no extra thread.
    if (auto a = asio::ip::make_address(host, ec); !ec) return {a};
    std::vector<std::string> found;
    try {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The deadline may have passed already, so the remainder is held at 0 or more. The port is
        // left empty because only addresses are wanted; the constructor adds the port to each.
        found = lookup_within(host, "", std::max(left, std::chrono::milliseconds(0)));
    } catch (const LookupTimeout&) {
        // LookupTimeout is itself a runtime_error, so it has to be caught before the general case.
        // Both become plain PrinterError, which open_tcp_waking does not retry.
        throw PrinterError("name lookup timed out");
    } catch (const std::exception& e) {
        throw PrinterError(e.what());
    }
    std::vector<asio::ip::address> out;
    for (const auto& text : found)
        if (auto a = asio::ip::make_address(text, ec); !ec) out.push_back(a);
    if (out.empty()) throw PrinterError("the name has no address");
    return out;
}

// A network connection that is connected once constructed; any failure on the way throws instead.
// write and read_some may be mixed, and close ends the printout and reports a reset.
class TcpConnection : public PrinterConnection {
public:
    TcpConnection(const std::string& host, int port, double timeout_s) : timeout_(timeout_s), sock_(io_) {
        what_ = "Printer " + host + ":" + std::to_string(port);
        if (port <= 0 || port > 65535) throw PrinterError("Invalid port " + std::to_string(port));
        if (host.empty()) throw PrinterError("No printer host name or address is set");
        const std::string where = "Cannot connect to " + host + ":" + std::to_string(port) + ": ";
        // One deadline covers lookup and connect together: with 10 s allowed and 3 s spent on the
        // name, 7 s remain for connecting.
        const auto deadline = Clock::now() + to_ms(timeout_s);
        std::vector<asio::ip::tcp::endpoint> endpoints;
        try {
            for (const auto& a : lookup_until(host, deadline))
                endpoints.emplace_back(a, static_cast<unsigned short>(port));
        } catch (const PrinterError& e) {
            throw PrinterError(where + e.what());
        }

        std::error_code cec;
        // Tells that the handler ran, even with an error. cec alone cannot, since it reads as
        // success before the attempt has ended.
        bool connected = false;
        io_.restart();
        // The endpoints are tried in turn until one accepts, all under the same deadline.
        asio::async_connect(sock_, endpoints, [&](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
            cec = ec;
            connected = true;
        });
        io_.run_until(deadline);
        if (!connected) {
            std::error_code ignored;
            // Closing aborts the attempt, and running the context once more lets the handler
            // finish while the locals it refers to still exist.
            sock_.close(ignored);
            io_.restart();
            io_.run();
            throw PrinterNotReady("Cannot connect to " + host + ":" + std::to_string(port) + ": timed out after " +
                                  seconds_text(timeout_s) + " s");
        }
        // A refusal is typical of a printer still starting up, so it may be retried. Other errors,
        // such as an unreachable network, end the attempt as PrinterError.
        if (cec == asio::error::connection_refused)
            throw PrinterNotReady("Cannot connect to " + host + ":" + std::to_string(port) + ": " + cec.message());
        if (cec) throw PrinterError("Cannot connect to " + host + ":" + std::to_string(port) + ": " + cec.message());
        // Questions and their answers are a few bytes each: none waits for the last one's acknowledgement.
        std::error_code nodelay;
        // A failure here is ignored, as the option affects only speed.
        sock_.set_option(asio::ip::tcp::no_delay(true), nodelay);
    }

    void write(std::string_view data) override { write_with_progress_limit(io_, sock_, data, timeout_, what_); }
    std::size_t read_some(char* buf, std::size_t size, std::chrono::milliseconds limit) override {
        return sock_.is_open() ? read_bounded(io_, sock_, buf, size, limit) : 0;
    }

    void close() override {
        // A second call does nothing.
        if (!sock_.is_open()) return;
        std::error_code ec;
        // Half-close, then give the printer a moment to take the rest and hang up first.
        sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        // A reset that came in before the half-close leaves the socket unconnected: the printer
        // dropped the line while the printout still sat in our send buffer.
        bool reset = static_cast<bool>(ec);
        if (!ec) {
            char buf[256];
            // The wait is at most 2 s, or the connection's own time-out if shorter: 10 gives 2, 1
            // gives 1.
            auto deadline = Clock::now() + to_ms(std::min(timeout_, 2.0));
            while (Clock::now() < deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                auto r = run_bounded(
                    io_, left, [&](auto h) { sock_.async_read_some(asio::buffer(buf), h); },
                    [&](std::error_code& e) { sock_.cancel(e); });
                // Data from the printer is thrown away and the loop goes on. An orderly hang-up or
                // a time-out ends it quietly; only a reset is remembered.
                if (r && r->first == asio::error::connection_reset) reset = true;
                if (!r || r->first) break;
            }
        }
        // Closed before the throw, so the socket is released even when a reset is reported.
        sock_.close(ec);
        // A printer that hangs up with a reset threw away what it had not printed yet.
        if (reset) throw PrinterReset(what_ + " reset the connection after the whole printout was sent");
    }

    // Closes without the half-close and wait, and without reporting a reset; a caller who needs to
    // know must call close() first.
    ~TcpConnection() override {
        std::error_code ec;
        sock_.close(ec);
    }

private:
    double timeout_;
    std::string what_;
    // Must stay declared before the socket, which is built on it and has to be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::socket sock_;
};

// A serial line opened and set up in the constructor. Unlike the network case, close learns
// nothing about what the device did with the data.
class SerialConnection : public PrinterConnection {
public:
    SerialConnection(const std::string& device, int baud, double timeout_s) : timeout_(timeout_s), port_(io_) {
        std::error_code ec;
        port_.open(device, ec);
        if (ec) throw PrinterError("Cannot open serial port " + device + ": " + ec.message());
        using sp = asio::serial_port_base;
        // Each setting is tried only if the ones before it succeeded, so ec keeps the first
        // failure for the message.
        port_.set_option(sp::baud_rate(static_cast<unsigned>(baud)), ec);
        if (!ec) port_.set_option(sp::character_size(8), ec);
        if (!ec) port_.set_option(sp::parity(sp::parity::none), ec);
        if (!ec) port_.set_option(sp::stop_bits(sp::stop_bits::one), ec);
        if (!ec) port_.set_option(sp::flow_control(sp::flow_control::none), ec);
        if (ec) throw PrinterError("Cannot set up serial port " + device + " at " + std::to_string(baud) + " baud: " + ec.message());
        what_ = "Serial printer " + device;
    }

    void write(std::string_view data) override { write_with_progress_limit(io_, port_, data, timeout_, what_); }
    std::size_t read_some(char* buf, std::size_t size, std::chrono::milliseconds limit) override {
        return port_.is_open() ? read_bounded(io_, port_, buf, size, limit) : 0;
    }

    void close() override {
        std::error_code ec;
        port_.close(ec);
    }

private:
    double timeout_;
    std::string what_;
    asio::io_context io_;
    asio::serial_port port_;
};

}  // namespace

void set_name_lookup(NameLookup lookup) {
    // An empty function restores the system's lookup.
    if (!lookup) return set_name_lookup_for_tests({});
    set_name_lookup_for_tests([lookup = std::move(lookup)](const std::string& host, const std::string&) {
        LookupResult r;
        try {
            r.addresses = lookup(host);
        } catch (const std::exception& e) {
            // LookupResult reports failure as text, so the exception is turned into its message
            // here.
            r.error = e.what();
        }
        // A result without addresses must carry an error, so an empty list gets one.
        if (r.addresses.empty() && r.error.empty()) r.error = "the name has no address";
        return r;
    });
}

std::unique_ptr<PrinterConnection> open_tcp(const std::string& host, int port, double timeout_s) {
    return std::make_unique<TcpConnection>(host, port, timeout_s);
}

namespace {
// Atomic, so one thread may set it while another reads it.
std::atomic<double> wake_seconds{20};
bool stopping() { return stop_requested(); }
}  // namespace

double printer_wake_seconds() { return wake_seconds.load(); }
void set_printer_wake_seconds(double seconds) { wake_seconds = seconds; }

std::unique_ptr<PrinterConnection> open_tcp_waking(const std::string& host, int port, double timeout_s,
                                                   double wake_s) {
    if (wake_s < 0) wake_s = printer_wake_seconds();
    const auto deadline = Clock::now() + to_ms(wake_s);
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        try {
            // Each try gets the smaller of its own time-out and what is left: 10 s allowed with 4
            // s left gives 4. The floor of 0.1 s keeps a late try from having no time at all.
            return open_tcp(host, port, std::max(0.1, std::min(timeout_s, left)));
        } catch (const PrinterNotReady& e) {
            // Under a second there is no room for another try, so the first error passes on
            // unchanged.
            if (wake_s < 1) throw;
            if (stopping()) throw PrinterNotReady(std::string(e.what()) + " (not waited for: the agent is stopping)");
            // Gives up when the pause would use up the rest: with 20 s in all, a failure at 19.2 s
            // is final, as the next try would start at 20.2 s.
            if (Clock::now() + std::chrono::seconds(1) >= deadline)
                throw PrinterNotReady(std::string(e.what()) + " (still not ready after " + seconds_text(wake_s) +
                                      " s)");
        }
        // A second between tries, cut short by a stop.
        for (int i = 0; i < 10 && !stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::unique_ptr<PrinterConnection> open_serial(const std::string& device, int baudrate, double timeout_s) {
    // Checked before the cast to unsigned, which would turn a negative rate into a huge one.
    if (baudrate <= 0) throw PrinterError("Invalid baud rate " + std::to_string(baudrate));
    return std::make_unique<SerialConnection>(device, baudrate, timeout_s);
}

}  // namespace mb
