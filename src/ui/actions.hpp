#pragma once
// The work behind the window's buttons, as plain functions of the shared settings: they run on a
// worker thread and hand back the activity lines and the outcome for the window to show.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "printers/discovered_printer.hpp"

namespace mb::ui {

// One activity line for the window to write: level, message.
using Line = std::pair<std::string, std::string>;

struct RemoteBundle {
    Json vendor;
    Json bill_settings;
    std::optional<Json> bank;
    std::optional<std::string> failure;  // why the defaults stand in, when they do
};

// The vendor, bill settings and bank account for the sample printouts; never throws.
RemoteBundle fetch_remote_bundle(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found);


struct ActionResult {
    std::vector<Line> lines;
    std::optional<std::string> error;  // the failure's message, for the error box
    std::string text;                  // the preview text
};

ActionResult preview_sample(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found);
// `key` is the printer key chosen for the receipt; empty goes to the manual connection.
ActionResult print_test_receipt(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found,
                                const std::string& key);

struct CategoryLoad {
    std::vector<Json> categories;
    std::optional<std::string> error;
};
CategoryLoad load_main_categories(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found);

// Sends one sample kitchen ticket to each distinct key; one line per key.
std::vector<Line> test_each_mapped(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found,
                                   const std::vector<std::string>& keys);

struct Discovery {
    std::vector<DiscoveredPrinter> printers;
    std::optional<std::string> error;
    // "  • {printer}: {state}" for each printer reached directly and each print queue, when the states
    // were asked for.
    std::vector<std::string> states;
};
// With `cfg`, also asks each printer reached directly (USB, and the manual connection) how it is, and
// each print queue what its print system knows of its printer.
Discovery run_discovery(const std::shared_ptr<Settings>& cfg = nullptr);
// The state lines for those printers, each asked within about a second.
std::vector<std::string> direct_printer_states(const std::vector<DiscoveredPrinter>& found, const Settings& cfg);

}  // namespace mb::ui
