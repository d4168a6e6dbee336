/*
 * Builds complete sample orders for rendering tests, each with the order, its items and the vendor
 * that a receipt needs. The Yoruba order is the base; the other one copies it and swaps the guest
 * name and the dishes, so the remaining fields are the same in both.
 */
#pragma once
// Orders whose names need more than the printer's code page: Yoruba tone marks and under-dots,
// Arabic, Chinese. Fixed dates, so the bytes can be compared across builds.
#include <vector>

#include "core/json.hpp"

namespace mbtest {

struct ScriptOrder {
    mb::Json order;
    std::vector<mb::Json> items;
    mb::Json vendor;
};

inline ScriptOrder yoruba_order() {
    ScriptOrder s;
    s.order = mb::Json{{"id", "YB7Q2X"},
                       {"created_at", "2026-12-16T12:30:00"},
                       {"table_number", "4"},
                       {"customer_name", "Ìyá Basira"},
                       {"placed_by_staff_name", "Adéwálé"},
                       {"delivery_type", "dine_in"},
                       {"payment_method", "cash"},
                       {"total_amount", 23400}};
    // Some letters here, such as Ẹ̀, have no single code point and need a combining mark, so
    // counting code points gives more than the printed width.
    const char* dishes[] = {"Ẹ̀fọ́ Rírò", "Àmàlà", "Ọ̀fadà Rice", "Ewédú", "Gbẹ̀gìrì", "Ìgbín"};
    int price = 1500;
    for (const char* d : dishes) {
        s.items.push_back(mb::Json{{"item_name", d}, {"quantity", 1}, {"price", price}});
        // Prices run from 1,500 to 5,000, so each dish line has its own amount.
        price += 700;
    }
    s.vendor = mb::Json{{"business_name", "Ọ̀fadà Kitchen"}, {"address", "12 Àkúrẹ́ Road, Ìbàdàn"},
                        {"contact_info", "08012345678"}};
    return s;
}

inline ScriptOrder world_order() {
    ScriptOrder s = yoruba_order();
    s.order["customer_name"] = "محمد علي";
    // The Latin dish puts a plain line beside the Chinese and Arabic ones.
    s.items = {mb::Json{{"item_name", "王小明 炒饭"}, {"quantity", 2}, {"price", 2500}},
               mb::Json{{"item_name", "شاورما دجاج"}, {"quantity", 1}, {"price", 3000}},
               mb::Json{{"item_name", "Jollof Rice"}, {"quantity", 1}, {"price", 3500}}};
    return s;
}

}  // namespace mbtest
