#pragma once
// Which printer gets which of an order's items: pure, so every rule can be tested on its own.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mb {

struct RoutedCategory {
    std::optional<std::string> main_id;  // none for items whose menu item has no Main Category
    std::vector<Json> items;
};

struct RoutedGroup {
    // A printer key, or empty for the unassigned group: an empty key names no printer.
    std::string key;
    std::vector<RoutedCategory> categories;  // in the order their first item came
    bool unassigned() const { return key.empty(); }
};

struct Routing {
    std::vector<RoutedGroup> groups;    // in the order their first item came
    std::vector<std::string> unmapped;  // Main Category ids with items but no route, first seen first
    const RoutedGroup* find(const std::string& key) const;
};

// Voided items are passed over. An item without a routed printer goes to `default_key`, or to the
// unassigned group when that is empty. `routes` is the category_printer_map setting.
Routing route_items(const std::vector<Json>& items, const std::map<std::string, std::string>& menu_to_main,
                    const Json& routes, const std::string& default_key);

}  // namespace mb
