#pragma once
// A small restaurant in the backend's shape: one vendor and storefront, staff, three Main Categories
// (Kitchen and Bar usually routed, Grill not), menu categories, items, and orders to bill.
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"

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

class PostgrestServer;

// Settings that point a watcher at the restaurant's storefront on `server`, polling every second.
std::shared_ptr<mb::Settings> restaurant_settings(const PostgrestServer& server);

// Receipts and both station tickets (Kitchen and Grill together, Bar apart) over the manual network
// connection to one loopback printer: three printouts a bill.
void print_to_loopback(mb::Settings& cfg, int port);

}  // namespace mbtest
