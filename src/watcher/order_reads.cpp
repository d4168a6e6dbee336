// The listener's side of an order: its reads from the backend, its lines, its logo and the word of its
// printers after a printout. What the order becomes (routing, rendering, the printouts) is the
// dispatcher's; what becomes of each printout is the printout owner's.
#include "backend/http_fetch.hpp"
#include "core/loose.hpp"
#include "printers/spooler.hpp"
#include "render/image.hpp"
#include "render/layout.hpp"
#include "render/text_drawer.hpp"
#include "watcher/dispatcher.hpp"
#include "watcher/printer_worker.hpp"

namespace mb {

void PrinterWorker::warn_if_stuck(const std::string& key, const std::string&) {
    // The job was taken; not knowing the printer's state is no failure of the send. A CUPS job was
    // followed until it printed, and a printer reached directly was asked before the printout and
    // confirmed it after where it can: only the Windows spooler may sit on a job it cannot print.
    auto it = discovered_.find(key);
    if (it == discovered_.end() || it->second.kind != "win") return;
    std::optional<std::string> problem;
    try {
        problem = _spooler_problem(it->second.name);
    } catch (const std::exception&) {
        return;
    }
    if (problem)
        emit("   ⚠ Printer " + it->second.name + " reports " + *problem +
                 ": the job waits in the Windows print queue and nothing prints. Check the printer (power, "
                 "cable, paper); if it is paused or set to use offline, resume it under Printers & scanners.",
             "warn");
}

std::optional<std::string> PrinterWorker::_spooler_problem(const std::string& printer) {
    if (!spooler_available()) return std::nullopt;
    const SpoolerFlags flags = spooler_printer_flags(printer);
    return spooler_status_problem(flags.status, flags.attributes);
}

std::string PrinterWorker::station_name(const std::string& key, const std::string& unknown) const {
    return printer_name(discovered_, key, unknown);
}

void PrinterWorker::_log_order_details(const Json& order, const std::vector<Json>& items, double total) {
    const std::string id = id_text(field(order, "id"));
    {
        std::lock_guard lk(emit_mu_);
        last_block_order_ = id;
    }
    emit_block(order_details(order, items, total, owner().first_paper(id)), "info");
}

std::optional<GrayImage> PrinterWorker::load_logo(const VendorBundle& bundle) {
    for (const std::string& w : logos_->take_warnings()) emit("   " + w, "warn");
    const std::string address = filled_text(bundle.vendor, "business_logo");
    if (!is_filled(field(bundle.bill_settings, "show_logo")) || address.empty()) return std::nullopt;
    try {
        return options_.logo_cache ? logos_->get(address) : prepare_logo(http_get(address));
    } catch (const std::exception& e) {
        emit(std::string("   ⚠ Logo load failed: ") + e.what(), "warn");
    }
    return std::nullopt;
}

void PrinterWorker::name_missing_characters() {
    for (const std::string& c : TextDrawer::shared().take_unreported_missing())
        emit("   ⚠ No installed font has the character " + c + ": it prints as a box. Install a font that has it.",
             "warn");
}

BillPlan PrinterWorker::plan_bill(Json& order, int width_chars, const std::string& only, bool reprint) {
    if (!sb_ || !target_) throw std::runtime_error("the watcher is not connected");
    BackendClient& sb = *sb_;
    std::string vendor_id = id_text(field(order, "vendor_id"));
    if (vendor_id.empty()) vendor_id = target_->vendor_id;
    // The reads below do not depend on one another: ask for them together, then use the answers in
    // order, so a distant backend costs one round trip instead of one per read.
    // Only this order's answers are dropped after it: other announced orders' early reads still wait.
    struct Forget {
        BackendClient& sb;
        std::vector<std::string> paths;
        ~Forget() { sb.forget_prefetched(paths); }
    } forget{sb, order_read_paths(sb, order, vendor_id)};
    if (options_.parallel_reads) sb.prefetch(forget.paths);

    OrderReads reads;
    reads.items = order_items_query(sb, field(order, "id")).execute();
    _enrich_order_people(sb, order);
    reads.bundle = _fetch_vendor_bundle(sb, vendor_id);
    reads.maps = _fetch_routing_maps(sb, vendor_id);

    _log_order_details(order, reads.items, order_total(order, reads.items));
    reads.logo = load_logo(reads.bundle);

    PlanContext ctx;
    ctx.settings = cfg_->typed();
    ctx.printers = &discovered_;
    ctx.width_chars = width_chars;
    ctx.only = only;
    ctx.asked = reprint;
    ctx.emit = [this](const std::vector<std::string>& lines, const std::string& level) { emit_block(lines, level); };
    ctx.drawn = [this] { name_missing_characters(); };
    ctx.on_paper = [this](const std::string& id, const std::string& slot) { return owner().contents_on_paper(id, slot); };
    return plan_printouts(order, reads, ctx);
}

void PrinterWorker::_handle_order(Json& order, int width_chars) {
    width_chars_ = width_chars;
    owner();
    outcome_ = run_->handle(order, std::nullopt, std::nullopt);
}

}  // namespace mb
