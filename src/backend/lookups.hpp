#pragma once
// What a printout needs besides the order: vendor, bill settings, bank account, staff names and
// the maps that route menu items to their Main Category.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_client.hpp"
#include "core/json.hpp"

namespace mb {

const Json& DEFAULT_BILL_SETTINGS();

struct VendorBundle {
    Json vendor = Json::object();  // empty when the vendor has no row
    Json bill_settings;            // the defaults overlaid with the vendor's own
    std::optional<Json> bank;      // the primary account, when one could be read
};

// Throws when the vendor query fails or bill_settings is neither empty nor an object.
VendorBundle fetch_vendor_bundle(BackendClient& sb, const std::string& vendor_id);

// The pieces of the bundle. The vendor's row, or an empty record; throws when the query fails.
Json fetch_vendor_row(BackendClient& sb, const std::string& vendor_id);
// DEFAULT_BILL_SETTINGS overlaid with the vendor's own; throws when they are neither empty nor an object.
Json bill_settings_of(const Json& vendor, const std::string& vendor_id);
// The primary account; nothing when there is none or it cannot be read.
std::optional<Json> fetch_primary_bank(BackendClient& sb, const std::string& vendor_id);

// A staff member's name, else username; nothing for an empty id, no row or a refused query. A backend
// that is briefly away (a transient BackendError) is thrown, so the order can wait for it.
std::optional<std::string> resolve_staff_name(BackendClient& sb, const std::string& vendor_id, const Json& staff_id);

// Fills the order's empty staff names in place; throws only a transient BackendError.
Json& enrich_order_people(BackendClient& sb, Json& order);

// The order's items.
TableQuery order_items_query(BackendClient& sb, const Json& order_id);

// The reads of one order's printout that depend only on the order and its vendor: its items, the first
// lookup of each empty staff name, the vendor, its bank account and the three routing tables. Each is
// the exact path the lookups request, so they can be prefetched together.
std::vector<std::string> order_read_paths(BackendClient& sb, const Json& order, const std::string& vendor_id);

struct RoutingMaps {
    std::map<std::string, std::string> main_category_names;  // id -> name ("Main" when unnamed)
    std::map<std::string, std::string> menu_to_main;         // menu item id -> Main Category id
};

// A refused query is reported through `warn` and leaves its map as far as it got. A backend that is
// briefly away (a transient BackendError) is thrown: without the maps every kitchen ticket would be lost.
RoutingMaps fetch_routing_maps(BackendClient& sb, const std::string& vendor_id,
                               const std::function<void(const std::string&)>& warn);

}  // namespace mb
