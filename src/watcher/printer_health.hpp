#pragma once
// How each printer in use is, as a listener last saw it: asked while it has nothing to print, and told
// by every printout that reached it or did not.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.hpp"
#include "printers/printer_status.hpp"

namespace mb {

// What one look at a printer found.
struct PrinterSeen {
    bool can_print = true;   // false: it counts as down until it is seen able to print
    bool answered = false;   // it (or its print system) said how it is
    // "ready", "paper low", "paper out", "cover open", "offline", "not answering", "no status available".
    std::string state;
    std::string needs;  // what someone should do, when it cannot print ("paper out — load a new paper roll")
    std::string why;    // why it could not be reached
};

// A printer reached directly, from its status answer (or its silence).
PrinterSeen seen_of(const StatusReport& report);
// A print queue, from what its print system says it needs (nothing: it can print).
PrinterSeen seen_of_queue(const std::optional<std::string>& problem);

struct PrinterLook {
    std::string key, name;
    std::string state;  // as PrinterSeen's
    std::string needs;
    std::optional<UtcTime> last_seen;  // when it last answered or took a printout
};

// "Kitchen_XP80: paper out — load a new paper roll (last seen 12:04)".
std::string look_line(const PrinterLook& look);

class PrinterHealth {
public:
    void seen(const std::string& key, const std::string& name, const PrinterSeen& s, UtcTime at);
    // A printout reached it.
    void printed(const std::string& key, const std::string& name, UtcTime at);
    // It did not take one; `needs` is what it said it needs someone for, if anything.
    void failed(const std::string& key, const std::string& name, const std::string& needs);
    // Every printer looked at, by name.
    std::vector<PrinterLook> looks() const;

private:
    PrinterLook& look(const std::string& key, const std::string& name);  // under mu_
    mutable std::mutex mu_;
    std::map<std::string, PrinterLook> looks_;
};

// While listening: each printer in use that has nothing to print is looked at every `every` (and once at
// the start) on a thread of its own, and what is found goes to the owner's lane and to the health. A
// printer with work is never looked at: its printouts ask it themselves. Ended by stop() or its end.
class PrinterLooks {
public:
    struct Parts {
        std::function<std::vector<std::string>()> keys;             // the printers in use
        std::function<bool(const std::string& key)> idle;           // nothing to print, nothing waits
        std::function<PrinterSeen(const std::string& key)> look;    // may throw: not looked at this time
        std::function<std::string(const std::string& key)> name;
        // To the owner's lane, the one keeper of whether a printer is down.
        std::function<void(const std::string& key, const PrinterSeen& seen)> seen;
    };
    PrinterLooks(Parts parts, PrinterHealth& health, std::chrono::milliseconds every);
    ~PrinterLooks() { stop(); }
    void start();
    void stop();
    // One round (the thread's, or a caller's).
    void look_once();

private:
    bool ended();
    Parts parts_;
    PrinterHealth& health_;
    std::chrono::milliseconds every_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool end_ = false;  // under mu_
    std::thread thread_;
    std::map<std::string, std::chrono::steady_clock::time_point> silent_until_;  // on the look thread
};

}  // namespace mb
