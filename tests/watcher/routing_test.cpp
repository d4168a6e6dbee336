/*
 * Checks how mb::route_items splits an order's items into printer groups and, inside each, into
 * category groups. One fixed order runs against a table of routing maps, and describe() and
 * joined() flatten each result to a short text, so one comparison covers grouping, order and
 * content. Two further tests cover orders with nothing to print and ids that come as JSON numbers.
 */
#include <gtest/gtest.h>

#include "core/loose.hpp"
#include "watcher/routing.hpp"

using mb::Json;

namespace {

Json item(const std::string& name, const std::string& menu_id, bool voided = false) {
    return Json{{"item_name", name}, {"menu_item_id", menu_id}, {"is_voided", voided}};
}

// "key[category:a,b] key2[…]"; the unassigned group shows as "-", a category without id as "none".
std::string describe(const mb::Routing& r) {
    std::string out;
    for (const auto& g : r.groups) {
        // The separator stays empty while out is empty, so the text has no leading blank; the
        // category and item loops do the same with ";" and ",".
        out += (out.empty() ? "" : " ") + (g.unassigned() ? std::string("-") : g.key) + "[";
        bool first_cat = true;
        for (const auto& c : g.categories) {
            out += (first_cat ? "" : ";") + c.main_id.value_or("none") + ":";
            first_cat = false;
            for (std::size_t i = 0; i < c.items.size(); ++i)
                out += (i ? "," : "") + c.items[i]["item_name"].get<std::string>();
        }
        out += "]";
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

TEST(Routing, GroupsItemsByPrinterThenCategoryInFirstSeenOrder) {
    // menu item -> Main Category: m1,m2 kitchen (K); m3 bar (B); m4 grill (G, no route); m5 has none.
    const std::map<std::string, std::string> menu_to_main = {
        {"m1", "K"}, {"m2", "K"}, {"m3", "B"}, {"m4", "G"}, {"m6", "D"}};
    // "void" shares m1 with rice, so it would show under K if voided items were kept. "water" has
    // no entry in the map: it prints under "none" but adds nothing to unmapped.
    const std::vector<Json> order = {item("rice", "m1"), item("beer", "m3"), item("suya", "m4"),
                                     item("beans", "m2"), item("void", "m1", true), item("water", "m5"),
                                     item("cake", "m6")};
    struct Case {
        const char* name;
        Json routes;
        std::string default_key;
        std::string groups;
        std::string unmapped;
    };
    // In the first case rice opens cups:K and beans, though fourth in the order, joins it there. G
    // and D have no route, so suya and cake go to cups:F together with water, and unmapped becomes
    // "G,D".
    const std::vector<Case> cases = {
        {"routes and a default", {{"K", "cups:K"}, {"B", "cups:B"}}, "cups:F",
         "cups:K[K:rice,beans] cups:B[B:beer] cups:F[G:suya;none:water;D:cake]", "G,D"},
        {"no default: the unassigned group", {{"K", "cups:K"}}, "",
         "cups:K[K:rice,beans] -[B:beer;G:suya;none:water;D:cake]", "B,G,D"},
        {"two categories on one printer", {{"K", "cups:X"}, {"B", "cups:X"}, {"G", "cups:X"}}, "cups:F",
         "cups:X[K:rice,beans;B:beer;G:suya] cups:F[none:water;D:cake]", "D"},
        {"a route to the default printer", {{"K", "cups:F"}, {"B", "cups:B"}, {"G", "cups:F"}, {"D", "cups:F"}},
         "cups:F", "cups:F[K:rice,beans;G:suya;none:water;D:cake] cups:B[B:beer]", ""},
        {"an empty or null route counts as none", {{"K", ""}, {"B", nullptr}}, "cups:F",
         "cups:F[K:rice,beans;B:beer;G:suya;none:water;D:cake]", "K,B,G,D"},
        {"no routing map at all", nullptr, "", "-[K:rice,beans;B:beer;G:suya;none:water;D:cake]", "K,B,G,D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = mb::route_items(order, menu_to_main, c.routes, c.default_key);
        EXPECT_EQ(describe(r), c.groups);
        EXPECT_EQ(joined(r.unmapped), c.unmapped);
    }
}

TEST(Routing, VoidedAndEmptyOrdersMakeNoGroups) {
    // An empty list and a list whose only item is voided must give the same empty result.
    for (const auto& items : {std::vector<Json>{}, std::vector<Json>{item("gone", "m1", true)}}) {
        auto r = mb::route_items(items, {{"m1", "K"}}, Json{{"K", "cups:K"}}, "");
        EXPECT_TRUE(r.groups.empty());
        EXPECT_TRUE(r.unmapped.empty());
    }
}

TEST(Routing, NumericIdsMatchTheirText) {
    // The id is the JSON number 12 while the map's key is the text "12"; without a common text
    // form rice would lose its category.
    const std::vector<Json> plain = {Json{{"item_name", "rice"}, {"menu_item_id", 12}}};
    EXPECT_EQ(describe(mb::route_items(plain, {{"12", "7"}}, Json{{"7", "cups:K"}}, "")), "cups:K[7:rice]");
}

}  // namespace
