/*
 * Reads the backend tables that go into one order's printout and shapes the rows for printing. One
 * small builder per table makes each query; the fetchers execute it, while order_read_paths only
 * takes its path text, so a prefetched path and the later request stay identical as long as both
 * use the same builder. fetch_vendor_bundle reads the vendor row, derives the bill settings from
 * it and adds the bank account. enrich_order_people writes staff names into the order, and
 * fetch_routing_maps joins three tables in memory. Staff and routing reads let a transient
 * BackendError through and absorb other query failures.
 */
#include "backend/lookups.hpp"

#include "core/loose.hpp"

namespace mb {

const Json& DEFAULT_BILL_SETTINGS() {
    // Built on the first call and shared from then on; callers get a const reference and must copy
    // it before changing anything.
    static const Json d = [] {
        Json j = Json::object();
        j["template"] = "classic";
        j["show_logo"] = false;
        j["show_address"] = true;
        j["show_phone"] = true;
        j["show_thank_you"] = true;
        j["thank_you_message"] = "Thank you for your patronage!";
        j["show_account_details"] = false;
        j["account_name"] = "";
        j["account_number"] = "";
        j["bank_name"] = "";
        j["price_display"] = "total";
        j["font_weight"] = "bold";
        j["show_barcode"] = false;
        return j;
    }();
    return d;
}

namespace {
TableQuery vendor_row_query(BackendClient& sb, const std::string& vendor_id) {
    return std::move(sb.table("vendors")
                         .select("id,business_name,address,contact_info,whatsapp_number,bill_settings,business_logo")
                         .eq("id", vendor_id)
                         .limit(1));
}

TableQuery primary_bank_query(BackendClient& sb, const std::string& vendor_id) {
    return std::move(sb.table("vendor_bank_accounts")
                         .select("bank_name,account_number,account_name")
                         .eq("vendor_id", vendor_id)
                         .eq("is_primary", true)
                         .limit(1));
}

// The staff row for an id, or nothing for an id that is not filled (0, false, [] or {} is no id).
std::optional<TableQuery> staff_query(BackendClient& sb, const Json& staff_id) {
    if (!is_filled(staff_id)) return std::nullopt;
    const std::string id = id_text(staff_id);
    // A filled id can still come out as empty text; no query is sent with an empty id filter.
    if (id.empty()) return std::nullopt;
    return std::move(sb.table("vendor_staff").select("name,username").eq("id", id).limit(1));
}

// The three routing reads carry no row limit and select just the columns the joins in
// fetch_routing_maps need.
TableQuery main_categories_query(BackendClient& sb, const std::string& vendor_id) {
    return std::move(sb.table("main_menu_categories").select("id,name").eq("vendor_id", vendor_id));
}
TableQuery menu_categories_query(BackendClient& sb, const std::string& vendor_id) {
    return std::move(sb.table("menu_categories").select("id,main_category_id").eq("vendor_id", vendor_id));
}
TableQuery menu_items_query(BackendClient& sb, const std::string& vendor_id) {
    return std::move(sb.table("menu_items").select("id,category_id").eq("vendor_id", vendor_id));
}
}  // namespace

TableQuery order_items_query(BackendClient& sb, const Json& order_id) {
    return std::move(sb.table("order_items").select("*").eq("order_id", order_id));
}

// Builds the queries without executing them. The list holds the items path, up to three staff
// paths and five vendor paths: an order with one name filled and usable ids for the other two
// gives 1 + 2 + 5 = 8. Repeats are kept, so one person who both placed and settled the order
// appears twice.
std::vector<std::string> order_read_paths(BackendClient& sb, const Json& order, const std::string& vendor_id) {
    std::vector<std::string> paths = {order_items_query(sb, field(order, "id")).path_and_query()};
    // The first staff lookup of each empty name; a waiter found only by the fallback id is read later.
    for (const auto& [name, id] : {std::pair{"placed_by_staff_name", "placed_by_staff_id"},
                                   std::pair{"settled_by_staff_name", "settled_by_staff_id"},
                                   std::pair{"verified_by_name", "verified_by_staff_id"}}) {
        // The same test enrich_order_people makes: a name already present is never looked up, so
        // its path would be fetched for nothing.
        if (!order.is_object() || is_filled(field(order, name))) continue;
        if (auto q = staff_query(sb, field(order, id))) paths.push_back(q->path_and_query());
    }
    for (auto* make : {vendor_row_query, primary_bank_query, main_categories_query, menu_categories_query,
                       menu_items_query})
        paths.push_back(make(sb, vendor_id).path_and_query());
    return paths;
}

Json fetch_vendor_row(BackendClient& sb, const std::string& vendor_id) {
    auto rows = vendor_row_query(sb, vendor_id).execute();
    return rows.empty() ? Json::object() : rows.front();
}

Json bill_settings_of(const Json& vendor, const std::string& vendor_id) {
    // A copy, so the overlay cannot alter the shared defaults.
    Json bill = DEFAULT_BILL_SETTINGS();
    const Json& own = field(vendor, "bill_settings");
    if (is_filled(own)) {
        if (!own.is_object()) throw std::runtime_error("bill_settings of vendor " + vendor_id + " is not an object");
        // The overlay goes one key deep: {"show_logo": true} changes that key and leaves
        // "template" at "classic". Keys unknown to the defaults are added, and a null value
        // replaces its default too.
        for (const auto& [k, v] : own.items()) bill[k] = v;
    }
    return bill;
}

// Unlike the staff and routing lookups, this one absorbs a transient BackendError as well, so an
// unread bank account never holds up the order.
std::optional<Json> fetch_primary_bank(BackendClient& sb, const std::string& vendor_id) {
    try {
        auto banks = primary_bank_query(sb, vendor_id).execute();
        if (!banks.empty()) return banks.front();
    } catch (const std::exception&) {
        // The transfer block is optional: print without it.
    }
    return std::nullopt;
}

VendorBundle fetch_vendor_bundle(BackendClient& sb, const std::string& vendor_id) {
    VendorBundle b;
    b.vendor = fetch_vendor_row(sb, vendor_id);
    b.bill_settings = bill_settings_of(b.vendor, vendor_id);
    b.bank = fetch_primary_bank(sb, vendor_id);
    return b;
}

std::optional<std::string> resolve_staff_name(BackendClient& sb, const std::string& /*vendor_id*/,
                                              const Json& staff_id) {
    auto query = staff_query(sb, staff_id);
    if (!query) return std::nullopt;
    try {
        auto rows = query->execute();
        if (rows.empty()) return std::nullopt;
        // A row with an empty name falls through to the username; with both empty the result is
        // nothing, as if there were no row.
        for (const char* key : {"name", "username"})
            if (std::string text = filled_text(rows.front(), key); !text.empty()) return text;
    } catch (const BackendError& e) {
        // Handlers are tried in order, so this one must stay above the general one. A refused
        // query is not rethrown and ends in the nullopt below.
        if (e.transient) throw;  // a backend briefly away: the order waits rather than print without names
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Names are written one at a time, so when a transient error is thrown midway, those already found
// stay in the order and a second call asks only for the empty ones.
Json& enrich_order_people(BackendClient& sb, Json& order) {
    if (!order.is_object()) return order;
    const std::string vendor_id = id_text(field(order, "vendor_id"));
    if (!is_filled(field(order, "placed_by_staff_name"))) {
        auto name = resolve_staff_name(sb, vendor_id, field(order, "placed_by_staff_id"));
        // Reached whenever the first id gives no name: empty id, no row, a row without names or a
        // refused query.
        if (!name) name = resolve_staff_name(sb, vendor_id, field(order, "assigned_waiter_id"));
        if (name) order["placed_by_staff_name"] = *name;
    }
    if (!is_filled(field(order, "settled_by_staff_name"))) {
        if (auto name = resolve_staff_name(sb, vendor_id, field(order, "settled_by_staff_id")))
            order["settled_by_staff_name"] = *name;
    }
    if (!is_filled(field(order, "verified_by_name"))) {
        if (auto name = resolve_staff_name(sb, vendor_id, field(order, "verified_by_staff_id")))
            order["verified_by_name"] = *name;
    }
    return order;
}

// The two try blocks are independent: a refused category query still lets the item map be built. A
// transient error in either one discards both maps.
RoutingMaps fetch_routing_maps(BackendClient& sb, const std::string& vendor_id,
                               const std::function<void(const std::string&)>& warn) {
    RoutingMaps maps;
    try {
        for (const auto& row : main_categories_query(sb, vendor_id).execute()) {
            const Json& name = field(row, "name");
            maps.main_category_names[id_text(field(row, "id"))] = is_filled(name) ? value_text(name) : "Main";
        }
    } catch (const BackendError& e) {
        if (e.transient) throw;  // without its categories the kitchen would get nothing: the order waits
        warn(std::string("⚠ Could not load main categories: ") + e.what());
    } catch (const std::exception& e) {
        warn(std::string("⚠ Could not load main categories: ") + e.what());
    }
    try {
        // Joins items to Main Categories through their category: if category "7" belongs to "2"
        // and item "40" is in "7", menu_to_main["40"] becomes "2". When the category query fails,
        // the items are not requested.
        std::map<std::string, std::string> category_main;
        for (const auto& row : menu_categories_query(sb, vendor_id).execute()) {
            // A category without an id matches nothing; one without a Main Category routes nowhere.
            if (!is_filled(field(row, "id")) || !is_filled(field(row, "main_category_id"))) continue;
            category_main[id_text(field(row, "id"))] = id_text(field(row, "main_category_id"));
        }
        for (const auto& row : menu_items_query(sb, vendor_id).execute()) {
            if (!is_filled(field(row, "category_id"))) continue;
            auto it = category_main.find(id_text(field(row, "category_id")));
            // An item whose category is not in the map gets no entry, rather than an empty Main
            // Category id.
            if (it != category_main.end() && !it->second.empty()) maps.menu_to_main[id_text(field(row, "id"))] = it->second;
        }
    } catch (const BackendError& e) {
        if (e.transient) throw;
        warn(std::string("⚠ Could not build menu→category map: ") + e.what());
    } catch (const std::exception& e) {
        warn(std::string("⚠ Could not build menu→category map: ") + e.what());
    }
    return maps;
}

}  // namespace mb
