#pragma once
// The dispatcher: one billed order to a receipt on the default printer and a ticket per station. It logs
// the order's details and routing, renders every printout in memory, and hands them to the printout
// owner, which alone decides when each goes to paper and with which mark.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/lookups.hpp"
#include "core/agent_settings.hpp"
#include "core/json.hpp"
#include "core/timestamp.hpp"
#include "printers/discovered_printer.hpp"
#include "render/gray_image.hpp"
#include "watcher/bill_watch.hpp"
#include "watcher/printout_owner.hpp"
#include "watcher/routing.hpp"

namespace mb {

// What an order's printouts need besides the order, as the backend gave it.
struct OrderReads {
    std::vector<Json> items;
    VendorBundle bundle;
    RoutingMaps maps;
    std::optional<GrayImage> logo;
};

struct PlanContext {
    AgentSettings settings;             // read for this order: a routing saved meanwhile applies
    const PrinterTable* printers = nullptr;
    int width_chars = 48;
    std::string only;                   // a reprint of some printouts: "receipt" or a station's name, any case
    bool asked = false;                 // a reprint the operator asked for
    std::optional<UtcTime> first_paper; // when the order's paper first came out: a bill sent again says so
    // A block of activity lines that stay together.
    std::function<void(const std::vector<std::string>& lines, const std::string& level)> emit;
    // After each printout is drawn: characters no font had are named.
    std::function<void()> drawn;
    // The dishes a copy of this ticket carried when it last reached paper (PrintoutOwner::contents_on_paper):
    // a bill sent again with changes prints them marked.
    std::function<std::string(const std::string& order_id, const std::string& slot)> on_paper;
};

// A ticket's identity within its order: the Main Categories it carries ("M1+M3").
std::string ticket_identity(const RoutedGroup& g);

// "Kitchen_XP80", or `unknown` for a key that is not in the table.
std::string printer_name(const PrinterTable& printers, const std::string& key, const std::string& unknown);

// The order-details block: "📥 [QUEUED] Order #…" and its lines.
std::vector<std::string> order_details(const Json& order, const std::vector<Json>& items, double total,
                                       std::optional<UtcTime> first_paper);

// Logs the order and its routing, renders its printouts, and gives them, not yet handed to anyone.
// Throws what rendering throws.
BillPlan plan_printouts(const Json& order, const OrderReads& reads, const PlanContext& ctx);

// Plans a bill and hands its printouts to the owner. A passing backend fault, or a journal that cannot
// be written, hands the bill back (nothing was recorded, so nothing went out); any other failure ends it.
// `waited_before`: the bill waited for the journal at its last try, which was said then, so it is not
// said again.
BillOutcome hand_over(const std::string& order_id, const std::function<BillPlan()>& plan, PrintoutOwner& owner,
                      std::optional<UtcTime> taken_on, std::optional<UtcTime> mark,
                      const std::function<void(const std::string& line, const std::string& level)>& emit,
                      bool waited_before = false);

}  // namespace mb
