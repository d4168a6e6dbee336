#pragma once
// How each printer in use is, as a listener last saw it: asked while it has nothing to print, and told
// by every printout that reached it or did not.
#include <map>
#include <mutex>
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

}  // namespace mb
