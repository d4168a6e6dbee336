#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/stop_check.hpp"

namespace mb {

// A connection failure; the message is worded for the operator.
struct PrinterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The printer did not take the connection (refused, or no answer in time) and nothing was sent:
// a network printer does this for a while after it powers on or wakes.
struct PrinterNotReady : PrinterError {
    using PrinterError::PrinterError;
};

// The printer (or its print queue) said before anything was sent that it cannot print now: paper out,
// cover open, an error, offline, a stopped queue. Nothing went, so it counts as a printer that is down;
// `needs` says what someone has to do, in the operator's words ("paper out — load a new paper roll").
struct PrinterNeedsCare : PrinterError {
    PrinterNeedsCare(const std::string& what, std::string needed) : PrinterError(what), needs(std::move(needed)) {}
    std::string needs;
};

// Some or all of the printout had gone when the line failed: the printer may have printed it, whole or
// in part, so the next copy says so.
struct PrinterCutOff : PrinterError {
    using PrinterError::PrinterError;
};

// The printer reset the connection once the whole printout was written: a cheap network printer does so
// as it closes after printing, and one that dropped our send buffer does too; either may have printed.
struct PrinterReset : PrinterCutOff {
    using PrinterCutOff::PrinterCutOff;
};

// A raw byte connection to one printer. write() sends the bytes unchanged.
class PrinterConnection {
public:
    virtual ~PrinterConnection() = default;
    virtual void write(std::string_view data) = 0;
    virtual void close() = 0;
    // Whatever the printer has sent back, waiting at most `limit` for the first byte: 0 when nothing came
    // (or the connection cannot read). Never blocks longer than `limit`.
    virtual std::size_t read_some(char* buf, std::size_t size, std::chrono::milliseconds limit) {
        (void)buf, (void)size, (void)limit;
        return 0;
    }
};

// time-out 0 means the default of 5 s without progress per transfer, never "wait forever".
// `location` ("1-2.3") picks one of several printers of the same model; empty takes the first.
std::unique_ptr<PrinterConnection> open_usb(int vendor_id, int product_id, double timeout_s = 0,
                                            const std::string& location = "");
// The time-out bounds the whole open (name lookup and connect), and a write that makes no progress.
std::unique_ptr<PrinterConnection> open_tcp(const std::string& host, int port, double timeout_s = 10);

// open_tcp, tried again while the printer is not ready, for up to `wake_s` in all (each try bounded by
// what is left), one second apart. A negative `wake_s` takes printer_wake_seconds().
std::unique_ptr<PrinterConnection> open_tcp_waking(const std::string& host, int port, double timeout_s = 10,
                                                   double wake_s = -1);
// How long a network printer may take to wake before a send fails: 20 s unless a test sets its own.
double printer_wake_seconds();
void set_printer_wake_seconds(double seconds);

// Host name to addresses; the system resolver unless a test puts its own (an empty one restores it).
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;
void set_name_lookup(NameLookup lookup);
// 8N1; the time-out bounds inactivity, not the whole write.
std::unique_ptr<PrinterConnection> open_serial(const std::string& device, int baudrate, double timeout_s = 1);

}  // namespace mb
