// The dispatcher: one billed order to a receipt on the default printer and a ticket per station.
#include <algorithm>
#include <map>
#include <set>

#include "core/activity_log.hpp"
#include "core/loose.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"
#include "watcher/dispatcher.hpp"

#include "watcher/routing.hpp"
#include "core/agent_settings.hpp"

namespace mb {

namespace {

// Shown in the routing breakdown only: an unassigned group gets no ticket, so this text is not
// used as a station's name on one.
const char* const UNASSIGNED_STATION = "(no printer assigned — please map in Printers & Routing)";

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

std::string item_line(const Json& item) {
    return "           • " + std::to_string(item_quantity(item)) + " x " + outside_text(item_name(item));
}

// `none` covers both an item without a Main Category and an id the table does not hold. The caller
// picks the wording: "Uncategorised" in the breakdown, "?" in the unmapped warning, "Other" on a
// ticket.
std::string category_name(const RoutingMaps& maps, const std::optional<std::string>& id, const std::string& none) {
    if (!id) return none;
    auto it = maps.main_category_names.find(*id);
    return it == maps.main_category_names.end() ? none : it->second;
}

// The dash goes in last, so a field whose text comes out empty reads "-". order_details tests for
// exactly that text when it looks for the cashier, so the two must change together.
std::string order_field(const Json& order, const char* key) { return or_dash(outside_text(filled_text(order, key))); }

// A backend that was briefly away or unwell may well answer next time; nothing else is worth a retry.
bool may_pass_later(const std::exception& e) {
    // The pointer cast gives null for an exception of another type, so a rendering fault, for
    // example, counts as lasting and the bill is not tried again.
    auto* be = dynamic_cast<const BackendError*>(&e);
    return be && be->transient;
}

}  // namespace

// Only builds the lines; logging them is left to the caller. `total` is printed as given and not
// added up here, so it need not equal the sum of the item lines.
std::vector<std::string> order_details(const Json& order, const std::vector<Json>& items, double total,
                                       std::optional<UtcTime> first_paper) {
    std::string cashier = order_field(order, "settled_by_staff_name");
    if (cashier == "-") cashier = order_field(order, "verified_by_name");
    std::vector<std::string> block = {"📥 [QUEUED] Order #" + id_text(field(order, "id"))};
    // A bill sent again: when its paper first came out.
    if (first_paper) block.push_back("   🔁 REPRINT — first printed at " + format_local_time(*first_paper, "%H:%M:%S"));
    block.insert(block.end(), {
        "   ├─ Table   : " + order_field(order, "table_number"),
        "   ├─ Guest   : " + order_field(order, "customer_name"),
        "   ├─ Waiter  : " + order_field(order, "placed_by_staff_name"),
        "   ├─ Cashier : " + cashier,
        "   ├─ Payment : " + to_upper(order_field(order, "payment_method")),
        "   ├─ Items   : " + std::to_string(items.size()),
    });
    for (const Json& item : items) {
        const std::int64_t q = item_quantity(item);
        // The amount is for the whole line, not for one piece: 3 at a unit price of 2.50 comes to
        // 7.50.
        block.push_back("   │   • " + std::to_string(q) + " x " + outside_text(item_name(item)) + "  =  " +
                        fmt_money(static_cast<double>(q) * item_unit_price(item)));
    }
    block.push_back("   └─ TOTAL   : " + fmt_money(total));
    return block;
}

std::string printer_name(const PrinterTable& printers, const std::string& key, const std::string& unknown) {
    auto it = printers.find(key);
    return it == printers.end() ? unknown : it->second.name;
}

namespace {

// A ticket's dishes: how many of each, by Main Category and name.
using TicketDishes = std::map<std::pair<std::string, std::string>, std::int64_t>;

// Lines of the same dish in the same category are added up, so 2 soups and 1 soup count as 3. A
// bill that merely splits or reorders its lines therefore compares equal to the earlier ticket and
// prints without change marks. A missing category is kept as the empty id.
TicketDishes ticket_dishes(const RoutedGroup& g) {
    TicketDishes out;
    for (const RoutedCategory& c : g.categories)
        for (const Json& item : c.items) out[{c.main_id.value_or(""), item_name(item)}] += item_quantity(item);
    return out;
}

// The map is sorted, so equal dishes give equal text whatever the order on the bill: two soups of
// M1 become [["M1","Soup",2]]. Text written for an earlier ticket comes back through
// read_ticket_dishes, so both must keep the same form.
std::string write_ticket_dishes(const TicketDishes& d) {
    Json out = Json::array();
    for (const auto& [key, qty] : d) out.push_back(Json::array({key.first, key.second, qty}));
    return out.dump();
}

// No value means that nothing usable is known of the earlier ticket, and the new one prints plain.
// That differs from a readable empty list, against which every dish would count as added.
std::optional<TicketDishes> read_ticket_dishes(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // Parsing with exceptions off turns bad text into a discarded value, which the array test
    // below refuses.
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    TicketDishes out;
    for (const Json& e : j) {
        // One malformed entry drops the whole record. Keeping the rest would make dishes that were
        // already on paper look added.
        if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_number_integer())
            return std::nullopt;
        out[{e[0].get<std::string>(), e[1].get<std::string>()}] += e[2].get<std::int64_t>();
    }
    return out;
}

// One category's dishes on a ticket of a bill sent again with changes: what is the same, then what was
// added and what was taken off since the last ticket that reached paper.
std::vector<Json> changed_dishes(const std::string& cat, const TicketDishes& now, const TicketDishes& before) {
    std::vector<Json> out;
    auto dish = [&](const std::string& name, std::int64_t qty, const char* change) {
        Json e{{"item_name", name}, {"quantity", qty}, {"price", 0}};
        // An unchanged dish carries no mark at all; the result lines in plan_printouts read the
        // missing key as an empty string.
        if (change) e[CHANGE_KEY] = change;
        out.push_back(std::move(e));
    };
    // Names come from both sides, since a dish taken off entirely exists only in `before` and a
    // new one only in `now`.
    std::set<std::string> names;
    for (const auto* side : {&now, &before})
        for (const auto& [key, qty] : *side)
            if (key.first == cat) names.insert(key.second);
    for (const std::string& name : names) {
        const auto n = now.find({cat, name}), b = before.find({cat, name});
        const std::int64_t q_now = n == now.end() ? 0 : n->second, q_before = b == before.end() ? 0 : b->second;
        // The smaller count is what stayed the same. From 1 before to 3 now gives 1 unmarked and 2
        // added; from 3 to 1 gives 1 unmarked and 2 removed; a dish found on one side only gets no
        // unmarked line.
        if (std::min(q_now, q_before) > 0) dish(name, std::min(q_now, q_before), nullptr);
        if (q_now > q_before) dish(name, q_now - q_before, "added");
        if (q_before > q_now) dish(name, q_before - q_now, "removed");
    }
    return out;
}

}  // namespace

std::string ticket_identity(const RoutedGroup& g) {
    // What the ticket holds, not where it goes: the same dishes on another printer after a routing change
    // are a copy of the same paper.
    std::set<std::string> ids;
    // The set sorts the ids and drops repeats, so M3 followed by M1 still gives "M1+M3". Earlier
    // contents are looked up by this text, so it must not depend on the order of the items.
    for (const RoutedCategory& c : g.categories) ids.insert(c.main_id.value_or(""));
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : "+") + id;
    return out;
}

// Logs the routing first, then draws the receipt from all the items, then a ticket for each group
// that has a printer other than the default. The plan is returned only once everything is drawn,
// so a throw midway hands over no partial set of printouts.
BillPlan plan_printouts(const Json& order, const OrderReads& reads, const PlanContext& ctx) {
    static const PrinterTable none;
    const PrinterTable& printers = ctx.printers ? *ctx.printers : none;
    const AgentSettings& s = ctx.settings;
    const std::string& default_key = s.default_printer;
    const std::string order_id = id_text(field(order, "id"));
    // Both callbacks may be left unset, and calling an empty std::function throws, hence this
    // wrapper and the one below.
    auto emit = [&](const std::vector<std::string>& lines, const std::string& level) {
        if (ctx.emit) ctx.emit(lines, level);
    };
    auto drawn = [&] {
        if (ctx.drawn) ctx.drawn();
    };

    const RoutingMaps& maps = reads.maps;
    const Routing routing = route_items(reads.items, maps.menu_to_main, s.routes, default_key);
    std::vector<std::string> breakdown = {"   📦 Routing breakdown:"};
    for (const RoutedGroup& g : routing.groups) {
        const std::string station =
            g.unassigned() ? UNASSIGNED_STATION : printer_name(printers, g.key, "manual fallback (" + g.key + ")");
        for (const RoutedCategory& c : g.categories) {
            breakdown.push_back("      → " + station + "  [" + outside_text(category_name(maps, c.main_id, "Uncategorised")) + "]  (" +
                                std::to_string(c.items.size()) + " item(s))");
            for (const Json& item : c.items) breakdown.push_back(item_line(item));
        }
    }
    emit(breakdown, "info");
    if (!routing.unmapped.empty()) {
        std::string names;
        for (const std::string& id : routing.unmapped)
            names += (names.empty() ? "" : ", ") + outside_text(category_name(maps, id, "?"));
        emit({"   ⚠ Unmapped categories sent to default printer: " + names}, "warn");
    }

    BillPlan plan;
    plan.order_id = order_id;
    plan.stamp = value_text(field(order, "bill_printed_at"));
    // The stamp's text is kept as it came, even when it cannot be parsed; stamp_utc then stays
    // unset, as it does for a missing stamp.
    if (is_filled(field(order, "bill_printed_at")))
        if (const auto ts = parse_iso8601(plan.stamp)) plan.stamp_utc = ts->utc();
    plan.asked = ctx.asked;
    std::vector<std::string> offered;  // what `only` may name
    // Notes the name before testing it, so the error at the end can list what could have been
    // asked for. An empty `only` accepts everything; otherwise "kitchen" matches "Kitchen", with
    // outer spaces ignored.
    auto wanted = [&](const std::string& name) {
        offered.push_back(name);
        return ctx.only.empty() || utf8::to_upper_full(trim(ctx.only)) == utf8::to_upper_full(trim(name));
    };

    // The receipt is skipped only when no default printer is set and the one group is the
    // unassigned one, that is, when no item found a printer.
    if (default_key.empty() && routing.groups.size() == 1 && routing.groups.front().unassigned()) {
        emit({"   ⚠ No default printer set — skipping receipt print. Set one in Printers & Routing."}, "warn");
    } else {
        const VendorBundle& b = reads.bundle;
        const std::string bytes = customer_receipt_bytes(order, reads.items, b.vendor, b.bill_settings, b.bank,
                                                         ctx.width_chars, reads.logo, s.open_cash_drawer, s.text_as_image);
        drawn();
        if (wanted("receipt"))
            plan.printouts.push_back(
                {"receipt", "", printer_name(printers, default_key, "manual fallback"), default_key, bytes, ""});
    }

    // Every Main Category some ticket of this bill carries: a dish of one of them is not removed from the
    // bill, only moved to another station.
    std::set<std::string> ticketed;
    for (const RoutedGroup& g : routing.groups)
        if (!g.unassigned() && g.key != default_key)
            for (const RoutedCategory& c : g.categories) ticketed.insert(c.main_id.value_or(""));
    for (const RoutedGroup& g : routing.groups) {
        // Dishes routed to the default printer get no ticket there: the receipt that goes to it
        // already lists all the items.
        if (g.unassigned() || g.key == default_key) continue;
        const std::string station = printer_name(printers, g.key, "Kitchen");
        const std::string identity = ticket_identity(g);
        const TicketDishes now = ticket_dishes(g);
        // `before` stays empty when there is no lookup or its text is unusable, and the ticket
        // then prints as a plain one.
        const std::optional<TicketDishes> before =
            ctx.on_paper ? read_ticket_dishes(ctx.on_paper(order_id, slot_of("ticket", identity))) : std::nullopt;
        std::vector<Json> ticket_items;
        std::string summary;
        auto header = [&](const std::optional<std::string>& main_id) {
            const std::string name = category_name(maps, main_id, "Other");
            // The "-- " prefix is also how the result lines further down tell a heading from a
            // dish, so the two must stay in step.
            ticket_items.push_back(Json{{"item_name", "-- " + name + " --"}, {"quantity", 1}, {"price", 0},
                                        {GROUP_HEADER_KEY, true}});
            return name;
        };
        for (const RoutedCategory& c : g.categories) {
            const std::string name = header(c.main_id);
            // Counts what the bill holds now; dishes taken off do not enter the summary.
            std::int64_t total = 0;
            for (const Json& item : c.items) total += item_quantity(item);
            summary += (summary.empty() ? "" : ", ") + outside_text(name) + " x" + std::to_string(total);
            // The comparison is for the whole ticket: one changed dish sends all its categories
            // through changed_dishes, where an untouched category simply comes out unmarked. With
            // no change the original items go in as they are.
            if (before && *before != now)
                for (Json& entry : changed_dishes(c.main_id.value_or(""), now, *before)) ticket_items.push_back(std::move(entry));
            else
                ticket_items.insert(ticket_items.end(), c.items.begin(), c.items.end());
        }
        // Dishes that reached this paper before, of a category no ticket of the bill carries now: taken off.
        if (before && *before != now) {
            // `now` holds nothing of these categories, so what changed_dishes gives for them is
            // marked as removed. A category that another ticket of the bill carries is left out
            // here.
            std::set<std::string> gone;
            for (const auto& [key, qty] : *before)
                if (!ticketed.count(key.first)) gone.insert(key.first);
            for (const std::string& cat : gone) {
                header(cat);
                for (Json& entry : changed_dishes(cat, now, *before)) ticket_items.push_back(std::move(entry));
            }
        }
        const std::string bytes = kitchen_ticket_bytes(order, ticket_items, station, ctx.width_chars, s.text_as_image);
        drawn();
        // What the ticket's result line carries: its summary, then a line per entry.
        std::string lines = summary;
        for (const Json& entry : ticket_items) {
            const std::string name = value_text(field(entry, "item_name"));
            // One line each: the printout's lines are kept apart by line breaks.
            const std::string change = entry.is_object() ? entry.value(CHANGE_KEY, std::string()) : std::string();
            // Headings are indented without a quantity; dishes get the same line as in the
            // breakdown, with the change written behind it.
            lines += "\n" + (name.rfind("-- ", 0) == 0 ? "        " + outside_text(name)
                                                       : item_line(entry) + (change == "added"     ? "  + ADDED"
                                                                             : change == "removed" ? "  \u2212 REMOVED"
                                                                                                   : ""));
        }
        // What is stored is the present dishes, not the marked differences, so the next comparison
        // starts from what the bill holds now. Storing the entries instead would count removed
        // dishes as still there.
        if (wanted(station))
            plan.printouts.push_back({"ticket", identity, station, g.key, bytes, lines, write_ticket_dishes(now)});
    }
    // An unmatched `only` is reported and not thrown: the caller gets a plan without printouts.
    if (!ctx.only.empty() && plan.printouts.empty()) {
        std::string names;
        for (const std::string& n : offered) names += (names.empty() ? "" : ", ") + n;
        emit({"❌ Order #" + order_id + " has nothing to print for " + ctx.only + "." +
              (names.empty() ? std::string() : " It prints: " + names + ".")},
             "error");
    }
    return plan;
}

// Planning and submitting have separate try blocks because their faults mean different things: the
// first asks whether the backend may recover, the second whether the journal could record the
// bill.
BillOutcome hand_over(const std::string& order_id, const std::function<BillPlan()>& make_plan, PrintoutOwner& owner,
                      std::optional<UtcTime> taken_on, std::optional<UtcTime> mark,
                      const std::function<void(const std::string& line, const std::string& level)>& emit,
                      bool waited_before) {
    BillPlan plan;
    try {
        plan = make_plan();
    } catch (const std::exception& e) {
        emit("❌ Print failed for Order #" + order_id + ": " + e.what(), "error");
        return {may_pass_later(e) ? BillOutcome::handed_back : BillOutcome::failed, e.what()};
    }
    // Set after planning, because the assignment from make_plan replaces the whole plan and would
    // wipe anything set earlier.
    plan.taken_on = taken_on;
    plan.mark = mark;
    try {
        owner.submit(plan);
    } catch (const JournalError& e) {
        // Nothing was recorded, so nothing went out: the bill waits as for a backend blip.
        if (!waited_before)
            emit("⚠ Order #" + order_id + " waits: " + e.what() +
                 (e.gone ? "; restart the agent to start a new one, then reprint this bill."
                  : e.busy ? "; another program holds the print journal (a backup tool, a database viewer): close it. "
                             "The bill prints as soon as its printouts can be recorded."
                           : ". The bill prints as soon as its printouts can be recorded."),
             "warn");
        // The last value marks the journal as the cause, so BillWatch tries again at each poll
        // without counting a try. This handler stands before the general one, which would end the
        // bill.
        return {BillOutcome::handed_back, e.what(), true};
    } catch (const std::exception& e) {
        emit("❌ Print failed for Order #" + order_id + ": " + e.what(), "error");
        return {BillOutcome::failed, e.what()};
    }
    // The default outcome is `recorded`: from here on the printouts are the owner's.
    return {};
}

}  // namespace mb
