// The dispatcher: one billed order to a receipt on the default printer and a ticket per station.
#include <algorithm>
#include <set>
#include <thread>

#include "backend/http_fetch.hpp"
#include "core/loose.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"
#include "printers/discovery.hpp"
#include "printers/spooler.hpp"
#include "render/image.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"
#include "render/text_drawer.hpp"
#include "watcher/printer_worker.hpp"
#include "watcher/routing.hpp"

namespace mb {

namespace {

const char* const UNASSIGNED_STATION = "(no printer assigned — please map in Printers & Routing)";

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

std::string item_line(const Json& item) {
    return "           • " + std::to_string(item_quantity(item)) + " x " + item_name(item);
}

std::string category_name(const RoutingMaps& maps, const std::optional<std::string>& id, const std::string& none) {
    if (!id) return none;
    auto it = maps.main_category_names.find(*id);
    return it == maps.main_category_names.end() ? none : it->second;
}

// A backend that was briefly away or unwell may well answer next time; nothing else is worth a retry.
bool may_pass_later(const std::exception& e) {
    auto* be = dynamic_cast<const BackendError*>(&e);
    return be && be->transient;
}

}  // namespace

void PrinterWorker::warn_if_stuck(const std::string& key, const std::string& station) {
    // The job was taken; not knowing the printer's state is no failure of the send. A CUPS job was
    // followed until it printed; a printer reached directly is asked how it is.
    auto it = discovered_.find(key);
    if (it != discovered_.end() && it->second.kind == "cups") return;
    if (it != discovered_.end() && it->second.kind == "win") {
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
        return;
    }
    if (options_.printer_status_wait.count() <= 0 || stop_event_.is_set()) return;
    // A printer that never answers status questions is not asked again for a while: each question costs it a wait.
    const auto now = std::chrono::steady_clock::now();
    const std::string printer = it != discovered_.end() ? key : std::string();  // every other key: the manual one
    if (auto q = quiet_printers_.find(printer); q != quiet_printers_.end() && now < q->second) return;
    StatusReport report;
    try {
        report = _printer_status(key);
    } catch (const std::exception&) {
        return;
    }
    if (report.kind == StatusReport::Kind::silent) quiet_printers_[printer] = now + std::chrono::minutes(10);
    if (report.kind != StatusReport::Kind::answered || !report.status.needs_care()) return;
    emit("   ⚠ " + station + ": the printer reports " + report.status.text() + ". Nothing prints until you " +
             report.status.remedy() + "; then check that this printout came out, and reprint the bill if it did not.",
         "warn");
}

std::optional<std::string> PrinterWorker::_spooler_problem(const std::string& printer) {
    if (!spooler_available()) return std::nullopt;
    const SpoolerFlags flags = spooler_printer_flags(printer);
    return spooler_status_problem(flags.status, flags.attributes);
}

StatusReport PrinterWorker::_printer_status(const std::string& key) {
    return direct_printer_status(discovered_, *cfg_, key, options_.printer_status_wait);
}

std::string PrinterWorker::station_name(const std::string& key, const std::string& unknown) const {
    auto it = discovered_.find(key);
    return it == discovered_.end() ? unknown : it->second.name;
}

void PrinterWorker::_log_order_details(const Json& order, const std::vector<Json>& items, double total) {
    std::string cashier = filled_text(order, "settled_by_staff_name");
    if (cashier.empty()) cashier = filled_text(order, "verified_by_name");
    std::vector<std::string> block = {
        "📥 [QUEUED] Order #" + id_text(field(order, "id")),
    };
    if (reprint_of_) block.push_back("   🔁 REPRINT — first printed at " + format_local_time(*reprint_of_, "%H:%M:%S"));
    block.insert(block.end(), {
        "   ├─ Table   : " + or_dash(filled_text(order, "table_number")),
        "   ├─ Guest   : " + or_dash(filled_text(order, "customer_name")),
        "   ├─ Waiter  : " + or_dash(filled_text(order, "placed_by_staff_name")),
        "   ├─ Cashier : " + or_dash(cashier),
        "   ├─ Payment : " + to_upper(or_dash(filled_text(order, "payment_method"))),
        "   ├─ Items   : " + std::to_string(items.size()),
    });
    for (const Json& item : items) {
        const std::int64_t q = item_quantity(item);
        block.push_back("   │   • " + std::to_string(q) + " x " + item_name(item) + "  =  " +
                        fmt_money(static_cast<double>(q) * item_unit_price(item)));
    }
    block.push_back("   └─ TOTAL   : " + fmt_money(total));
    emit_block(block, "info");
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

void PrinterWorker::dispatch(Json& order, int width_chars, bool& sent) {
    if (!sb_ || !target_) throw std::runtime_error("the watcher is not connected");
    BackendClient& sb = *sb_;
    const std::string order_id = id_text(field(order, "id"));
    const std::string stamp = value_text(field(order, "bill_printed_at"));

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

    auto items = order_items_query(sb, field(order, "id")).execute();
    _enrich_order_people(sb, order);
    const VendorBundle bundle = _fetch_vendor_bundle(sb, vendor_id);
    const RoutingMaps maps = _fetch_routing_maps(sb, vendor_id);

    const Json routes = cfg_->get("category_printer_map");
    const Json default_printer = cfg_->get("default_printer");
    const std::string default_key = is_filled(default_printer) ? value_text(default_printer) : std::string();
    const bool open_drawer = is_filled(cfg_->get("open_cash_drawer"));

    _log_order_details(order, items, order_total(order, items));

    const Routing routing = route_items(items, maps.menu_to_main, routes, default_key);
    emit("   📦 Routing breakdown:", "info");
    for (const RoutedGroup& g : routing.groups) {
        const std::string station =
            g.unassigned() ? UNASSIGNED_STATION : station_name(g.key, "manual fallback (" + g.key + ")");
        for (const RoutedCategory& c : g.categories) {
            emit("      → " + station + "  [" + category_name(maps, c.main_id, "Uncategorised") + "]  (" +
                     std::to_string(c.items.size()) + " item(s))",
                 "info");
            for (const Json& item : c.items) emit(item_line(item), "info");
        }
    }
    if (!routing.unmapped.empty()) {
        std::string names;
        for (const std::string& id : routing.unmapped)
            names += (names.empty() ? "" : ", ") + category_name(maps, id, "?");
        emit("   ⚠ Unmapped categories sent to default printer: " + names, "warn");
    }

    const std::optional<GrayImage> logo = load_logo(bundle);
    const TextAsImage text_mode = text_as_image_of(cfg_->get("text_as_image"));

    if (default_key.empty() && routing.groups.size() == 1 && routing.groups.front().unassigned()) {
        emit("   ⚠ No default printer set — skipping receipt print. Set one in Printers & Routing.", "warn");
    } else {
        const std::string bytes = customer_receipt_bytes(order, items, bundle.vendor, bundle.bill_settings, bundle.bank,
                                                         width_chars, logo, open_drawer, text_mode);
        name_missing_characters();
        const std::string station = station_name(default_key, "manual fallback");
        if (only_.empty() || only_ == "receipt") {
            std::lock_guard on(lane(default_key));
            std::int64_t id = 0;
            try {
                sent = true;
                if (print_one(order_id, stamp, "receipt", station, default_key, bytes, id)) {
                    emit("   🧾 Receipt → " + station, "success");
                    warn_if_stuck(default_key, station);
                } else {
                    emit("   🧾 Receipt → " + station + ": printed before the agent stopped; not printed again", "info");
                }
            } catch (const std::exception& e) {
                // A receipt is never failed over: it is the guest's, and the till's.
                ++reprint_failures_;
                emit(std::string("   ❌ Receipt print failed: ") + e.what() + waiting_note(id), "error");
            }
        }
    }

    for (const RoutedGroup& g : routing.groups) {
        if (g.unassigned() || g.key == default_key) continue;
        const std::string station = station_name(g.key, "Kitchen");
        std::vector<Json> ticket_items;
        std::string summary;
        for (const RoutedCategory& c : g.categories) {
            const std::string name = category_name(maps, c.main_id, "Other");
            std::int64_t total = 0;
            for (const Json& item : c.items) total += item_quantity(item);
            summary += (summary.empty() ? "" : ", ") + name + " x" + std::to_string(total);
            ticket_items.push_back(Json{{"item_name", "-- " + name + " --"}, {"quantity", 1}, {"price", 0}});
            ticket_items.insert(ticket_items.end(), c.items.begin(), c.items.end());
        }
        const std::string bytes = kitchen_ticket_bytes(order, ticket_items, station, width_chars, text_mode);
        name_missing_characters();
        if (!only_.empty() && only_ != station) continue;
        std::unique_lock on(lane(g.key));
        std::int64_t id = 0;
        const bool may_fail_over = failover_to_default(*cfg_) && !default_key.empty() && !stop_event_.is_set();
        try {
            sent = true;
            if (!print_one(order_id, stamp, "ticket", station, g.key, bytes, id, may_fail_over)) {
                emit("   🍳 Kitchen ticket → " + station + ": printed before the agent stopped; not printed again", "info");
                continue;
            }
        } catch (const std::exception& e) {
            std::string why = e.what();
            if (may_fail_over && !stop_event_.is_set()) {
                std::string other;
                if (fail_over(order_id, stamp, station, default_key, bytes, id, other)) {
                    emit("   ❌ Ticket failed for " + station + ": " + why, "error");
                    emit("   ↪ Printed on " + station_name(default_key, "manual fallback") + " instead, under a \"FOR " +
                             utf8::to_upper_full(station) + "\" banner; the " + station + " copy is not tried again.",
                         "warn");
                    continue;
                }
                why += "; the default printer did not take it either (" + other + ")";
                // Not failed over: the station's own copy is what is tried again.
                wait_for_retry(id, e.what());
            }
            ++reprint_failures_;
            emit("   ❌ Ticket failed for " + station + ": " + why + waiting_note(id), "error");
            if (id) retry_signal_.wake();
            continue;
        }
        emit("   🍳 Kitchen ticket → " + station + "  [" + summary + "]", "success");
        warn_if_stuck(g.key, station);
        for (const Json& entry : ticket_items) {
            const std::string name = value_text(field(entry, "item_name"));
            emit(name.rfind("-- ", 0) == 0 ? "        " + name : item_line(entry), "info");
        }
    }
}

namespace {
// The stop's grace ran out before this printout: it stays for the next start. Not a std::exception, so
// no printout's own failure handling takes it for a printer fault.
struct StopCutShort {};
}  // namespace

bool PrinterWorker::print_one(const std::string& order_id, const std::string& stamp, const std::string& what,
                              const std::string& station, const std::string& key, const std::string& bytes,
                              std::int64_t& id, bool fail_over) {
    if (stop_event_.is_set()) {
        const auto now = std::chrono::steady_clock::now();
        if (!stop_seen_) stop_seen_ = now;
        if (now - *stop_seen_ > STOP_GRACE) throw StopCutShort{};
    }
    // Printouts waiting for this printer go first, in bill order: it may be back. When it is still not
    // taking them, this one is not sent either, which spares another wait for a printer known to be down.
    std::optional<std::string> down;
    if (!reprinting_)
        journal_do([&](Journal& j) {
            PrintoutRetrier r = retrier(j);
            down = r.retry_printer(key, utc_now());
        });
    // Receipts are one printout whatever printer they go to; tickets one per printer.
    const std::string same = order_id + "\n" + what + (what == "receipt" ? std::string() : "\n" + key);
    std::optional<UtcTime> first, cut_off;
    bool on_paper = false;
    std::int64_t waiting = 0;
    journal_do([&](Journal& j) {
        first = j.first_printed(order_id, what, key);
        for (const JournalPrintout& p : j.printouts_of(order_id)) {
            if (p.stamp != stamp || p.what != what || (what == "ticket" && p.printer_key != key)) continue;
            if (p.state == PrintoutState::printed) on_paper = true;
            if (p.state == PrintoutState::sending) cut_off = p.sending_at;
            if (p.waiting() && p.printer_key == key) waiting = p.id;
        }
    });
    // This bill's printout reached paper in a run that stopped before the rest of the bill: not again.
    if (on_paper && !reprinting_) return false;
    // It waits for its printer already (the bill is being finished after a restart): that one prints it,
    // and a second would print it twice.
    if (waiting && down && !reprinting_) {
        id = waiting;
        throw std::runtime_error(*down);
    }
    if (!journal_) {
        auto it = first_printed_.find(same);
        if (it != first_printed_.end()) first = it->second;
    }
    // A printout cut off by a stop or a crash may have come out: the kitchen must see it may be a double.
    // One that reached paper before is marked, so no dish is cooked twice by mistake.
    const bool marked = reprinting_ || first;
    std::string out = cut_off && !reprinting_ ? reprint_question_banner(format_local_time(*cut_off, "%H:%M")) + bytes
                      : marked               ? reprint_banner() + bytes
                                             : bytes;
    journal_do([&](Journal& j) {
        JournalPrintout p = printout_row(order_id, stamp, what, station, key, out);
        p.reprint = cut_off || marked;
        id = j.add_printout(p);
        if (!down) j.printout_sending(id, utc_now());
    });
    // A reprint asked for now is not tried again later: whoever asked sees at once that it failed. One
    // the caller fails over waits only if the failover fails too.
    auto failed = [&](const std::string& why) {
        if (fail_over || reprinting_) {
            if (id) journal_do([&](Journal& j) { j.printout_failed(id, why); });
        } else {
            wait_for_retry(id, why);
        }
    };
    if (down) {
        failed(*down);
        if (stop_event_.is_set()) cut_by_stop_ = true;
        throw std::runtime_error(*down);
    }
    try {
        _send_bytes_to(key, out);
    } catch (const std::exception& e) {
        failed(e.what());
        // A printer not waited for because of the stop: the bill stays pending, the printout prints next start.
        if (stop_event_.is_set()) cut_by_stop_ = true;
        throw;
    }
    const UtcTime now = utc_now();
    if (id) journal_do([&](Journal& j) { j.printout_printed(id, now); });
    first_printed_.try_emplace(same, now);
    ++reprint_printed_;
    return true;
}

bool PrinterWorker::fail_over(const std::string& order_id, const std::string& stamp, const std::string& station,
                              const std::string& default_key, const std::string& bytes, std::int64_t id,
                              std::string& why) {
    std::lock_guard on(lane(default_key));
    // An earlier copy of this ticket may have come out (cut off by a crash, or printed): this one says so.
    std::string mark;
    journal_do([&](Journal& j) {
        for (const JournalPrintout& p : j.printouts_of(order_id)) {
            if (!p.copy_of || p.stamp != stamp || p.station != station || p.printer_key != default_key) continue;
            if (p.state == PrintoutState::printed) mark = reprint_banner();
            if (p.state == PrintoutState::sending && p.sending_at && mark.empty())
                mark = reprint_question_banner(format_local_time(*p.sending_at, "%H:%M"));
        }
    });
    if (reprinting_) mark = reprint_banner();
    const std::string out = mark + failover_banner(station) + bytes;
    std::int64_t copy = 0;
    journal_do([&](Journal& j) {
        JournalPrintout p = printout_row(order_id, stamp, "ticket", station, default_key, out);
        p.copy_of = id;
        p.reprint = !mark.empty();
        copy = j.add_printout(p);
        j.printout_sending(copy, utc_now());
    });
    try {
        _send_bytes_to(default_key, out);
    } catch (const std::exception& e) {
        why = e.what();
        // The station's own printout carries the story; the copy is no printout of its own.
        if (copy) journal_do([&](Journal& j) { j.forget_printout(copy); });
        return false;
    }
    const std::string instead = station_name(default_key, "manual fallback");
    if (copy && id) journal_do([&](Journal& j) { j.printout_failed_over(id, copy, instead, utc_now()); });
    if (copy && !id) journal_do([&](Journal& j) { j.printout_printed(copy, utc_now()); });
    return true;
}

void PrinterWorker::take_stamp(const Json& order) {
    const auto ts = _parse_ts(field(order, "bill_printed_at"));
    stamp_utc_ = ts ? std::optional(ts->utc()) : std::nullopt;
}

JournalPrintout PrinterWorker::printout_row(const std::string& order_id, const std::string& stamp, const std::string& what,
                                           const std::string& station, const std::string& key,
                                           const std::string& bytes) const {
    JournalPrintout p;
    p.order_id = order_id;
    p.stamp = stamp;
    p.stamp_utc = stamp_utc_;
    p.what = what;
    p.station = station;
    p.printer_key = key;
    p.bytes = bytes;
    return p;
}

void PrinterWorker::wait_for_retry(std::int64_t id, const std::string& why) {
    if (!id) return;
    const UtcTime now = utc_now();
    journal_do([&](Journal& j) {
        const auto p = j.printout(id);
        const UtcTime first = p && p->first_failure ? *p->first_failure : now;
        j.printout_failed(id, why, next_printout_try(options_.printout_retry_waits, retry_limit(*cfg_), 1, first, now));
    });
}

std::string PrinterWorker::waiting_note(std::int64_t id) {
    std::optional<JournalPrintout> p;
    journal_do([&](Journal& j) { p = j.printout(id); });
    if (!p || !p->waiting()) return "";
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(retry_limit(*cfg_));
    return "; it will be tried again for up to " + span_text(limit) + " (retry_minutes)";
}

std::mutex& PrinterWorker::lane(const std::string& key) {
    std::lock_guard lk(lanes_mu_);
    auto& m = lanes_[key];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

PrintoutRetrier PrinterWorker::retrier(Journal& j) {
    PrintoutRetrier r{j,
                      [this](const std::string& key, std::string_view bytes) { _send_bytes_to(key, bytes); },
                      [this](const std::string& line, const std::string& level) { emit(line, level); },
                      [this](const std::string& key) { return station_name(key, "manual fallback"); }};
    r.waits = options_.printout_retry_waits;
    r.limit = retry_limit(*cfg_);
    r.stopping = [this] { return stop_event_.is_set(); };
    return r;
}

void PrinterWorker::_handle_order(Json& order, int width_chars) {
    const std::string id = id_text(field(order, "id"));
    const std::string stamp = value_text(field(order, "bill_printed_at"));
    bool sent = false;
    take_stamp(order);
    // A printout of this order reached paper for an earlier bill (or in this run): say when, once.
    reprint_of_.reset();
    auto earlier = [&](UtcTime t) {
        if (!reprint_of_ || t < *reprint_of_) reprint_of_ = t;
    };
    if (journal_) {
        journal_do([&](Journal& j) {
            for (const JournalPrintout& p : j.printouts_of(id))
                if (p.state == PrintoutState::printed && p.stamp != stamp && p.printed_at) earlier(*p.printed_at);
        });
    } else {
        for (auto it = first_printed_.lower_bound(id + "\n"); it != first_printed_.end() && it->first.rfind(id + "\n", 0) == 0; ++it)
            earlier(it->second);
    }
    struct Forget {
        std::optional<UtcTime>& r;
        ~Forget() { r.reset(); }
    } forget{reprint_of_};
    try {
        dispatch(order, width_chars, sent);
        attempts_.erase(id);
        return;
    } catch (const std::exception& e) {
        emit("❌ Print failed for Order #" + id + ": " + e.what(), "error");
        if (sent || !may_pass_later(e)) {
            attempts_.erase(id);
            return;
        }
        // Nothing was printed, so trying again cannot print twice. Tries are spaced in time, so a blip
        // met by quick polls does not use them all up.
        const UtcTime now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        Attempts& a = attempts_[id];
        if (a.stamp != stamp || a.failures == 0) {
            a = Attempts{stamp, 0, now, now};
            // The tries of an earlier run go on where they stopped.
            journal_do([&](Journal& j) {
                if (auto b = j.bill(id); b && b->stamp == stamp && b->first_failure) {
                    a.first_failure = *b->first_failure;
                    a.failures = b->tries;
                }
            });
        }
        ++a.failures;
        if (now - a.first_failure < options_.order_give_up_after && !options_.order_retry_waits.empty()) {
            const auto& waits = options_.order_retry_waits;
            a.next_try = now + waits[std::min<std::size_t>(a.failures - 1, waits.size() - 1)];
            const std::string why = e.what();
            journal_do([&](Journal& j) { j.bill_retry(id, why, now, a.next_try); });
            hand_back_.insert(id);
            return;
        }
        const auto spent = std::chrono::duration_cast<std::chrono::seconds>(now - a.first_failure).count();
        const std::string over = spent < 120 ? std::to_string(spent) + " s" : std::to_string(spent / 60) + " min";
        emit("⚠ Order #" + id + ": gave up after " + std::to_string(a.failures) + " tries over " + over +
                 "; it prints again only when its bill is sent again.",
             "warn");
        const std::string why = e.what();
        journal_do([&](Journal& j) { j.bill_given_up(id, why); });
        given_up_.insert(id);
        attempts_.erase(id);
    } catch (const StopCutShort&) {
        cut_by_stop_ = true;
    } catch (...) {
        emit("❌ Print failed for Order #" + id + ": unknown error", "error");
        attempts_.erase(id);
    }
}

}  // namespace mb
