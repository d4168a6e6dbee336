/*
 * Gathers what a sample printout needs from the backend, renders it as text or as printer bytes,
 * sends test printouts, and reports how the found printers are. The sample paths take order and
 * items from a built-in payload and lay the fetched vendor, bill settings and bank beside it. A
 * worker that is built but not started lends its target lookup and its sending. Exceptions from
 * fetching, rendering, sending and scanning are caught here and become messages in the result, so
 * a failed step still leaves the caller something to show.
 */
#include "ui/actions.hpp"

#include <algorithm>


#include "printers/printer_status.hpp"

#include "backend/backend_client.hpp"
#include "backend/lookups.hpp"
#include "core/activity_log.hpp"
#include "core/loose.hpp"
#include "printers/discovery.hpp"
#include "printers/print_job.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"
#include "watcher/printer_worker.hpp"

namespace mb::ui {

namespace {

// Gives the samples a heading when no vendor row could be fetched. fetch_remote_bundle starts from
// this record and replaces it whole, so its keys are not mixed with those of a fetched row.
Json demo_vendor() {
    return Json{{"business_name", "Mealbrook Demo Restaurant"},
                {"address", "123 Main Street, Lagos"},
                {"contact_info", "08012345678"}};
}

// A value that is not a JSON string becomes an empty string here, because asking it for
// std::string would throw.
std::unique_ptr<BackendClient> client_of(const Settings& cfg) {
    const Json url = cfg.get("supabase_url"), key = cfg.get("supabase_anon_key");
    return std::make_unique<BackendClient>(url.is_string() ? url.get<std::string>() : "",
                                           key.is_string() ? key.get<std::string>() : "");
}

// A worker made only to resolve the target or to send; never started.
std::shared_ptr<PrinterWorker> helper_worker(const std::shared_ptr<Settings>& cfg,
                                             const std::vector<DiscoveredPrinter>& found) {
    // The log queue is a fresh one that the callers here do not read, so lines put into it do not
    // show up in the window; they report through their own results instead.
    return PrinterWorker::create(cfg, std::make_shared<LogQueue>(), found);
}

}  // namespace

// Target, vendor row and bank are fetched in that order, and each result is stored as soon as it
// is there. If the bank lookup throws, the vendor and bill settings already stored stay, bank
// remains empty and failure holds the message.
RemoteBundle fetch_remote_bundle(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found) {
    RemoteBundle b{demo_vendor(), DEFAULT_BILL_SETTINGS(), std::nullopt, std::nullopt};
    try {
        auto sb = client_of(*cfg);
        const Target target = helper_worker(cfg, found)->_resolve_target(*sb);
        // The demo vendor stands in when the backend has no row; a failing overlay keeps the fetched row.
        if (Json row = fetch_vendor_row(*sb, target.vendor_id); !row.empty()) {
            // After this move the row's content lives in b.vendor, so the bill settings have to be
            // read from there and not from row.
            b.vendor = std::move(row);
            b.bill_settings = bill_settings_of(b.vendor, target.vendor_id);
        }
        b.bank = fetch_primary_bank(*sb, target.vendor_id);
    } catch (const std::exception& e) {
        b.failure = e.what();
    }
    return b;
}

namespace {

struct Sample {
    SamplePayload payload;
    RemoteBundle bundle;
    std::vector<Line> lines;
};

Sample sample_with_vendor(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found) {
    Sample s{sample_payload(), fetch_remote_bundle(cfg, found), {}};
    if (s.bundle.failure) s.lines.emplace_back("warn", "ℹ Using default bill settings: " + *s.bundle.failure);
    // The demo vendor has a name, so this concerns a fetched row without one. The vendor is then
    // replaced whole, while the bill settings and bank already fetched stay.
    if (!is_filled(field(s.bundle.vendor, "business_name"))) s.bundle.vendor = s.payload.vendor;
    return s;
}

}  // namespace

// A failed fetch arrives as a warning line and the preview is still rendered from the defaults;
// error is set when the rendering itself throws.
ActionResult preview_sample(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found) {
    Sample s = sample_with_vendor(cfg, found);
    ActionResult r;
    r.lines = std::move(s.lines);
    try {
        r.text = render_preview_text(s.payload.order, s.payload.items, s.bundle.vendor, s.bundle.bill_settings,
                                     s.bundle.bank, cfg->typed().width_chars);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

ActionResult print_test_receipt(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found,
                                const std::string& key) {
    Sample s = sample_with_vendor(cfg, found);
    ActionResult r;
    r.lines = std::move(s.lines);
    try {
        // The test receipt ends as a real one does, drawer pulse included, so the wiring can be checked.
        const AgentSettings typed = cfg->typed();
        // The bytes are complete before anything is sent, so a failure in rendering leaves the
        // printer untouched.
        const std::string bytes = with_test_marks(
            customer_receipt_bytes(s.payload.order, s.payload.items, s.bundle.vendor, s.bundle.bill_settings,
                                   s.bundle.bank, typed.width_chars, std::nullopt, typed.open_cash_drawer,
                                   typed.text_as_image));
        helper_worker(cfg, found)->_send_bytes_to(key, bytes);
        // The scan is consulted just to word the message, after the sending is done. With key
        // "abc" missing from the scan the line says "manual fallback (abc is not found now)"; with
        // an empty key it says "manual fallback".
        const bool known = std::any_of(found.begin(), found.end(), [&](const auto& p) { return p.key == key; });
        std::string where = known ? key : "manual fallback";
        if (!known && !key.empty()) where += " (" + key + " is not found now)";
        r.lines.emplace_back("success", "🖨 Test receipt sent to " + where + ".");
    } catch (const std::exception& e) {
        r.error = e.what();
        r.lines.emplace_back("error", std::string("❌ Test print failed: ") + e.what());
    }
    return r;
}

// The query filters by vendor id, so the target has to be resolved first. An empty list without an
// error means that the backend returned no rows.
CategoryLoad load_main_categories(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found) {
    CategoryLoad r;
    try {
        auto sb = client_of(*cfg);
        const Target target = helper_worker(cfg, found)->_resolve_target(*sb);
        r.categories =
            sb->table("main_menu_categories").select("id,name").eq("vendor_id", target.vendor_id).order("sort_order").execute();
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

std::vector<Line> test_each_mapped(const std::shared_ptr<Settings>& cfg, const std::vector<DiscoveredPrinter>& found,
                                   const std::vector<std::string>& keys) {
    std::vector<Line> lines;
    const SamplePayload s = sample_payload();
    const AgentSettings typed = cfg->typed();
    const int width = typed.width_chars;
    auto sender = helper_worker(cfg, found);
    const TextAsImage text = typed.text_as_image;
    for (const std::string& key : keys) {
        // A key that the scan does not hold keeps the station name "manual", both on the ticket
        // and in the activity line.
        std::string station = "manual";
        for (const auto& p : found)
            if (p.key == key) station = p.name;
        // The try stands inside the loop so that one failing printer does not keep the remaining
        // keys from their tickets.
        try {
            const std::string bytes = with_test_marks(kitchen_ticket_bytes(s.order, s.items, station, width, text));
            sender->_send_bytes_to(key, bytes);
            lines.emplace_back("success", "   ✓ Test ticket → " + station);
        } catch (const std::exception& e) {
            lines.emplace_back("error", "   ❌ Test ticket failed for " + station + ": " + e.what());
        }
    }
    return lines;
}

std::vector<std::string> direct_printer_states(const std::vector<DiscoveredPrinter>& found, const Settings& cfg) {
    PrinterTable table;
    for (const auto& p : found) table[p.key] = p;
    std::vector<std::string> lines;
    // Printers of a kind other than usb, cups or win get no line. The manual line follows the
    // loop, so the result has one entry even when nothing was found.
    for (const auto& p : found) {
        if (p.kind == "usb") lines.push_back("  • " + p.label() + ": " + direct_printer_status(table, cfg, p.key).text());
        // A print queue says what its print system knows of its printer.
        if (p.kind == "cups" || p.kind == "win") lines.push_back("  • " + p.label() + ": " + os_queue_needs(p.name).value_or("ready"));
    }
    // Any key that discovery does not know prints through the manual connection.
    lines.push_back("  • Manual fallback (" + manual_connection_label(cfg) +
                    "): " + manual_printer_status(cfg).text());
    return lines;
}

Discovery run_discovery(const std::shared_ptr<Settings>& cfg) {
    Discovery d;
    try {
        d.printers = discover_printers();
    } catch (const std::exception& e) {
        d.error = e.what();
    }
    // Runs after a failed scan too: the list of printers is then empty, but the manual connection
    // is still asked.
    if (cfg) d.states = direct_printer_states(d.printers, *cfg);
    return d;
}

}  // namespace mb::ui
