#include <asio.hpp>

#include <chrono>
#include <cmath>
#include <optional>

#include "printers/connection.hpp"

namespace mb {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(seconds, 0.001) * 1000)));
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// Runs one asynchronous operation to completion or until `limit` passes; on time-out
// `cancel` aborts it and the result is nothing.
template <class Start, class Cancel>
std::optional<std::pair<std::error_code, std::size_t>> run_bounded(asio::io_context& io, std::chrono::milliseconds limit,
                                                                     Start start, Cancel cancel) {
    std::optional<std::pair<std::error_code, std::size_t>> result;
    io.restart();
    start([&](const std::error_code& ec, std::size_t n) { result.emplace(ec, n); });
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
    std::size_t sent = 0;
    while (sent < data.size()) {
        auto r = run_bounded(
            io, to_ms(timeout_s),
            [&](auto handler) { s.async_write_some(asio::buffer(data.data() + sent, data.size() - sent), handler); },
            [&](std::error_code& ec) { s.cancel(ec); });
        if (!r)
            throw PrinterError(what + " took no data for " + seconds_text(timeout_s) + " s (" + std::to_string(sent) +
                               " of " + std::to_string(data.size()) + " bytes sent)");
        if (r->first) throw PrinterError(what + " write failed: " + r->first.message());
        sent += r->second;
    }
}

class TcpConnection : public PrinterConnection {
public:
    TcpConnection(const std::string& host, int port, double timeout_s) : timeout_(timeout_s), sock_(io_) {
        what_ = "Printer " + host + ":" + std::to_string(port);
        if (port <= 0 || port > 65535) throw PrinterError("Invalid port " + std::to_string(port));
        asio::ip::tcp::resolver resolver(io_);
        asio::ip::tcp::resolver::results_type endpoints;
        std::error_code rec;
        bool resolved = false;
        io_.restart();
        resolver.async_resolve(host, std::to_string(port),
                               [&](const std::error_code& ec, asio::ip::tcp::resolver::results_type res) {
                                   rec = ec;
                                   endpoints = std::move(res);
                                   resolved = true;
                               });
        io_.run_for(to_ms(timeout_s));
        if (!resolved) {
            resolver.cancel();
            io_.restart();
            io_.run();
            throw PrinterError("Cannot connect to " + host + ":" + std::to_string(port) + ": name lookup timed out");
        }
        if (rec) throw PrinterError("Cannot connect to " + host + ":" + std::to_string(port) + ": " + rec.message());

        std::error_code cec;
        bool connected = false;
        io_.restart();
        asio::async_connect(sock_, endpoints, [&](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
            cec = ec;
            connected = true;
        });
        io_.run_for(to_ms(timeout_s));
        if (!connected) {
            std::error_code ignored;
            sock_.close(ignored);
            io_.restart();
            io_.run();
            throw PrinterError("Cannot connect to " + host + ":" + std::to_string(port) + ": timed out after " +
                               seconds_text(timeout_s) + " s");
        }
        if (cec) throw PrinterError("Cannot connect to " + host + ":" + std::to_string(port) + ": " + cec.message());
    }

    void write(std::string_view data) override { write_with_progress_limit(io_, sock_, data, timeout_, what_); }

    void close() override {
        if (!sock_.is_open()) return;
        std::error_code ec;
        // Half-close, then give the printer a moment to take the rest and hang up first.
        sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (!ec) {
            char buf[256];
            auto deadline = Clock::now() + to_ms(std::min(timeout_, 2.0));
            while (Clock::now() < deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                auto r = run_bounded(
                    io_, left, [&](auto h) { sock_.async_read_some(asio::buffer(buf), h); },
                    [&](std::error_code& e) { sock_.cancel(e); });
                if (!r || r->first) break;
            }
        }
        sock_.close(ec);
    }

    ~TcpConnection() override {
        std::error_code ec;
        sock_.close(ec);
    }

private:
    double timeout_;
    std::string what_;
    asio::io_context io_;
    asio::ip::tcp::socket sock_;
};

class SerialConnection : public PrinterConnection {
public:
    SerialConnection(const std::string& device, int baud, double timeout_s) : timeout_(timeout_s), port_(io_) {
        std::error_code ec;
        port_.open(device, ec);
        if (ec) throw PrinterError("Cannot open serial port " + device + ": " + ec.message());
        using sp = asio::serial_port_base;
        port_.set_option(sp::baud_rate(static_cast<unsigned>(baud)), ec);
        if (!ec) port_.set_option(sp::character_size(8), ec);
        if (!ec) port_.set_option(sp::parity(sp::parity::none), ec);
        if (!ec) port_.set_option(sp::stop_bits(sp::stop_bits::one), ec);
        if (!ec) port_.set_option(sp::flow_control(sp::flow_control::none), ec);
        if (ec) throw PrinterError("Cannot set up serial port " + device + " at " + std::to_string(baud) + " baud: " + ec.message());
        what_ = "Serial printer " + device;
    }

    void write(std::string_view data) override { write_with_progress_limit(io_, port_, data, timeout_, what_); }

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

std::unique_ptr<PrinterConnection> open_tcp(const std::string& host, int port, double timeout_s) {
    return std::make_unique<TcpConnection>(host, port, timeout_s);
}

std::unique_ptr<PrinterConnection> open_serial(const std::string& device, int baudrate, double timeout_s) {
    if (baudrate <= 0) throw PrinterError("Invalid baud rate " + std::to_string(baudrate));
    return std::make_unique<SerialConnection>(device, baudrate, timeout_s);
}

}  // namespace mb
