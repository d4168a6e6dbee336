/*
 * Builds the rows, orders and settings from which tests run one small restaurant against the test
 * backend. A test loads restaurant_tables() first, with no orders in it, and inserts an order row
 * later, when it wants a bill. Rows are tied together only by their ids: an order's items are
 * found by order_id, and an item reaches its station through menu item, menu category and Main
 * Category, so an id changed in one table must be changed in the others. The two settings
 * functions then point a watcher at that backend and at a loopback printer.
 */
#include "restaurant.hpp"

#include "postgrest_server.hpp"

namespace mbtest {

using mb::Json;

// The rows carry the awkward cases on purpose. Staff S2 has an empty name and only a username,
// Chapman has a null quantity and its price under unit_price, and category C4 has no Main
// Category, so Table Water belongs to no station. O3 holds nothing but a voided dish, and O4 has
// one grill dish and one dish without a station. Tables written with "columns" name fields that
// some rows leave out, or, for orders, that no row shows yet.
Json restaurant_tables() {
    return Json::parse(R"({
      "storefronts": [{"id": "SF1", "name": "Front Counter", "vendor_id": "V1"}],
      "vendors": [{"id": "V1", "business_name": "Mama Put Kitchen", "address": "12 Allen Avenue, Ikeja",
                   "contact_info": "0803 000 0000", "whatsapp_number": null, "business_logo": "",
                   "bill_settings": {"show_barcode": true, "show_account_details": true}}],
      "vendor_bank_accounts": [{"vendor_id": "V1", "is_primary": true, "bank_name": "Moniepoint",
                                "account_number": "5012345678", "account_name": "Mama Put Ltd"}],
      "vendor_staff": [{"id": "S1", "vendor_id": "V1", "name": "Ada", "username": "ada"},
                       {"id": "S2", "vendor_id": "V1", "name": "", "username": "bola"}],
      "main_menu_categories": [{"id": "M1", "vendor_id": "V1", "name": "Kitchen", "sort_order": 1},
                               {"id": "M2", "vendor_id": "V1", "name": "Bar", "sort_order": 2},
                               {"id": "M3", "vendor_id": "V1", "name": "Grill", "sort_order": 3}],
      "menu_categories": [{"id": "C1", "vendor_id": "V1", "main_category_id": "M1"},
                          {"id": "C2", "vendor_id": "V1", "main_category_id": "M2"},
                          {"id": "C3", "vendor_id": "V1", "main_category_id": "M3"},
                          {"id": "C4", "vendor_id": "V1", "main_category_id": null}],
      "menu_items": [{"id": "I1", "vendor_id": "V1", "category_id": "C1"},
                     {"id": "I2", "vendor_id": "V1", "category_id": "C1"},
                     {"id": "I3", "vendor_id": "V1", "category_id": "C2"},
                     {"id": "I4", "vendor_id": "V1", "category_id": "C2"},
                     {"id": "I5", "vendor_id": "V1", "category_id": "C3"},
                     {"id": "I6", "vendor_id": "V1", "category_id": "C4"}],
      "order_items": {"columns": ["id", "order_id", "menu_item_id", "item_name", "quantity", "price",
                                 "unit_price", "is_voided"],
        "rows": [
          {"id": 1, "order_id": "O1", "menu_item_id": "I1", "item_name": "Jollof Rice", "quantity": 2, "price": 2500},
          {"id": 2, "order_id": "O1", "menu_item_id": "I2", "item_name": "Fried Plantain", "quantity": 1, "price": 800},
          {"id": 3, "order_id": "O1", "menu_item_id": "I3", "item_name": "Chapman", "quantity": null, "unit_price": 1500},
          {"id": 4, "order_id": "O1", "menu_item_id": "I4", "item_name": "Star Beer", "quantity": 3, "price": 1000},
          {"id": 5, "order_id": "O1", "menu_item_id": "I5", "item_name": "Asun", "quantity": 1, "price": 3000},
          {"id": 6, "order_id": "O1", "menu_item_id": "I6", "item_name": "Table Water", "quantity": 2, "price": 300},
          {"id": 7, "order_id": "O1", "menu_item_id": "I1", "item_name": "Suya", "quantity": 1, "price": 2000,
           "is_voided": true},
          {"id": 8, "order_id": "O3", "menu_item_id": "I1", "item_name": "Suya", "quantity": 1, "price": 2000,
           "is_voided": true},
          {"id": 9, "order_id": "O4", "menu_item_id": "I5", "item_name": "Asun", "quantity": 1, "price": 3000},
          {"id": 10, "order_id": "O4", "menu_item_id": "I6", "item_name": "Table Water", "quantity": 1, "price": 300}
        ]},
      "orders": {"columns": ["id", "storefront_id", "vendor_id", "bill_printed_at", "table_number",
                             "customer_name", "placed_by_staff_id", "settled_by_staff_id", "payment_method",
                             "total_amount", "created_at"], "rows": []}
    })");
}

// Only the id and the stamp vary. Items exist in restaurant_tables() for O1, O3 and O4; another id
// gives an order without dishes unless the caller inserts them. The total is null, so the order
// row itself gives no amount.
Json restaurant_order(const std::string& id, const std::string& stamp) {
    return Json{{"id", id},
                {"storefront_id", "SF1"},
                {"vendor_id", "V1"},
                {"bill_printed_at", stamp},
                {"table_number", "7"},
                {"customer_name", "Tunde"},
                {"placed_by_staff_id", "S1"},
                {"settled_by_staff_id", "S2"},
                {"payment_method", "cash"},
                {"total_amount", nullptr},
                {"created_at", "2026-12-16T12:30:00+01:00"}};
}

// The list is built once and lives until the program ends, so the reference stays valid. It has to
// match the item_name values above; the "Dish n" names of restaurant_big_order are not in it.
const std::vector<std::string>& restaurant_dishes() {
    static const std::vector<std::string> d = {"Jollof Rice", "Fried Plantain", "Chapman", "Star Beer",
                                               "Asun",        "Table Water",    "Suya"};
    return d;
}

BigOrder restaurant_big_order(const std::string& id, const std::string& stamp, int n) {
    // Kitchen, Bar, Grill, Kitchen, Bar: the first three items already reach the three stations,
    // and five items give two, two and one.
    static const char* menu[] = {"I1", "I3", "I5", "I2", "I4"};
    BigOrder b{restaurant_order(id, stamp), {}};
    // For i = 4 the item has id "<order>-4", menu item I4, the name "Dish 5", quantity 1 + 4 % 3 =
    // 2 and price 500 + 250 * 4 = 1500. With n at 0 the order has no items.
    for (int i = 0; i < n; ++i)
        b.items.push_back(Json{{"id", id + "-" + std::to_string(i)},
                               {"order_id", id},
                               {"menu_item_id", menu[i % 5]},
                               {"item_name", "Dish " + std::to_string(i + 1)},
                               {"quantity", 1 + i % 3},
                               {"price", 500 + 250 * i}});
    return b;
}

std::shared_ptr<mb::Settings> restaurant_settings(const PostgrestServer& server) {
    auto cfg = std::make_shared<mb::Settings>();
    cfg->set("supabase_url", server.url());
    cfg->set("supabase_anon_key", server.apikey());
    cfg->set("storefront_id", "SF1");
    cfg->set("poll_seconds", 1);
    return cfg;
}

// M1 and M3 share one key, which puts Kitchen and Grill on the same ticket, while M2 has its own.
// The port must be the one the test's listener has open.
void print_to_loopback(mb::Settings& cfg, int port) {
    cfg.set("default_printer", "");
    cfg.set("category_printer_map", Json{{"M1", "tcp:kitchen"}, {"M2", "tcp:bar"}, {"M3", "tcp:kitchen"}});
    cfg.set("manual_kind", "Network");
    cfg.set("network_host", "127.0.0.1");
    cfg.set("network_port", port);
}

}  // namespace mbtest
