/*
 * Sorts an order's items into one group per printer key and, inside it, one per Main Category,
 * each in order of first appearance. route_items goes from menu item to category to printer key,
 * and find looks a finished group up by its key.
 */
#include "watcher/routing.hpp"

#include <algorithm>

#include "core/loose.hpp"

namespace mb {

// The pointer leads into groups, so do not keep it once groups changes.
const RoutedGroup* Routing::find(const std::string& key) const {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const RoutedGroup& g) { return g.key == key; });
    return it == groups.end() ? nullptr : &*it;
}

Routing route_items(const std::vector<Json>& items, const std::map<std::string, std::string>& menu_to_main,
                    const Json& routes, const std::string& default_key) {
    Routing out;
    for (const Json& item : items) {
        // Skipped before any group is made, so an order with only voided items yields no groups.
        if (is_filled(field(item, "is_voided"))) continue;
        std::optional<std::string> main_id;
        if (auto m = menu_to_main.find(id_text(field(item, "menu_item_id"))); m != menu_to_main.end())
            main_id = m->second;
        std::string key = main_id && routes.is_object() ? filled_text(routes, *main_id) : std::string();
        if (key.empty()) {
            // Each category without a route is noted once; an item with no known category goes to
            // the default unreported.
            if (main_id && std::find(out.unmapped.begin(), out.unmapped.end(), *main_id) == out.unmapped.end())
                out.unmapped.push_back(*main_id);
            key = default_key;
        }
        auto g = std::find_if(out.groups.begin(), out.groups.end(), [&](const RoutedGroup& x) { return x.key == key; });
        if (g == out.groups.end()) g = out.groups.insert(out.groups.end(), RoutedGroup{key, {}});
        auto c = std::find_if(g->categories.begin(), g->categories.end(),
                              [&](const RoutedCategory& x) { return x.main_id == main_id; });
        // Items without a category share one entry, since two empty optionals compare equal.
        if (c == g->categories.end()) c = g->categories.insert(g->categories.end(), RoutedCategory{main_id, {}});
        c->items.push_back(item);
    }
    return out;
}

}  // namespace mb
