#pragma once
// A small restaurant in the backend's shape: one vendor and storefront, staff, three Main Categories
// (Kitchen and Bar usually routed, Grill not), menu categories, items, and orders to bill.
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mbtest {

// Every table of the restaurant; orders empty, so a test bills them when it is ready.
mb::Json restaurant_tables();

// Order "O1": two kitchen dishes, two bar drinks, one grill dish, a dish with no Main Category, and
// a voided dish. Its items are in restaurant_tables(); `stamp` is its bill_printed_at.
mb::Json restaurant_order(const std::string& id, const std::string& stamp);

// The names of every dish the restaurant sells, for finding them on paper.
const std::vector<std::string>& restaurant_dishes();

// An order of `n` items spread over the Kitchen, Bar and Grill categories, with its item rows.
struct BigOrder {
    mb::Json order;
    std::vector<mb::Json> items;
};
BigOrder restaurant_big_order(const std::string& id, const std::string& stamp, int n);

}  // namespace mbtest
