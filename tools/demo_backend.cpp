// demo_backend PORT [--every SECONDS] [--logo PNG]
// A PostgREST-compatible backend on 127.0.0.1 with a demo restaurant that settles a new bill every few
// seconds: a varying number of dishes from the kitchen, the bar and the grill, now and then a voided
// one, and payments in cash, by card (POS), by transfer or split.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "iso_time.hpp"
#include "paper.hpp"
#include "postgrest_server.hpp"
#include "render/image.hpp"

using mb::Json;

namespace {

// Written by the signal handler and polled by the loop in main(). A handler may portably do little
// more than set a flag of this type, so the shutdown itself is left to the loop.
volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }


// The brand mark as a restaurant would upload it: the agent inks it by luminance over white, as it does
// any logo, so the white receipt inside the teal square shows.
std::string logo_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // main() catches this, prints the reason and carries on without a logo, so a wrong path
    // doesn't end the demo.
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    // The decoded picture is dropped; what gets served is the file's own bytes.
    mb::decode_image(ss.str());  // refuse what is no image here rather than on every receipt
    return ss.str();
}

// One dish on the demo menu. The price is a whole number of naira for a single portion.
struct Dish {
    const char* menu_item_id;
    const char* name;
    int price;
};

// Each id here also has a row in menu_items in tables(), and that row ties the dish to a part of
// the house: I5 is in category C2, which belongs to M2, the Bar. Add a dish in both places, or its
// order lines will point at a menu item the backend doesn't hold.
const Dish MENU[] = {
    {"I1", "Jollof Rice", 2500},  {"I2", "Fried Plantain", 800}, {"I3", "Egusi Soup", 3200},
    {"I4", "Chapman", 1500},      {"I5", "Star Beer", 1000},     {"I6", "Zobo", 700},
    {"I7", "Suya Platter", 4000}, {"I8", "Asun", 3000},          {"I9", "Grilled Fish", 6500},
    {"I10", "Ẹ̀fọ́ Rírò", 3500},   // Yoruba: printed with its tone marks and under-dots, drawn
};

// Builds the data the server starts with. The menu, staff and bank rows are fixed, while
// order_items and orders begin with column names and no rows, which main() then adds bill by bill.
// The ids link the tables, so renaming one means changing it wherever it is referred to, including
// in main().
Json tables(const std::string& logo_url) {
    Json t = Json::parse(R"({
      "storefronts": [{"id": "SF1", "name": "Front Counter", "vendor_id": "V1"}],
      "vendor_bank_accounts": [{"vendor_id": "V1", "is_primary": true, "bank_name": "Moniepoint",
                                "account_number": "5012345678", "account_name": "Mama Put Ltd"}],
      "vendor_staff": [{"id": "S1", "vendor_id": "V1", "name": "Ada", "username": "ada"},
                       {"id": "S2", "vendor_id": "V1", "name": "Bola", "username": "bola"},
                       {"id": "S3", "vendor_id": "V1", "name": "Chidi", "username": "chidi"}],
      "main_menu_categories": [{"id": "M1", "vendor_id": "V1", "name": "Kitchen", "sort_order": 1},
                               {"id": "M2", "vendor_id": "V1", "name": "Bar", "sort_order": 2},
                               {"id": "M3", "vendor_id": "V1", "name": "Grill", "sort_order": 3}],
      "menu_categories": [{"id": "C1", "vendor_id": "V1", "main_category_id": "M1"},
                          {"id": "C2", "vendor_id": "V1", "main_category_id": "M2"},
                          {"id": "C3", "vendor_id": "V1", "main_category_id": "M3"}],
      "menu_items": [{"id": "I1", "vendor_id": "V1", "category_id": "C1"},
                     {"id": "I2", "vendor_id": "V1", "category_id": "C1"},
                     {"id": "I3", "vendor_id": "V1", "category_id": "C1"},
                     {"id": "I4", "vendor_id": "V1", "category_id": "C2"},
                     {"id": "I5", "vendor_id": "V1", "category_id": "C2"},
                     {"id": "I6", "vendor_id": "V1", "category_id": "C2"},
                     {"id": "I7", "vendor_id": "V1", "category_id": "C3"},
                     {"id": "I8", "vendor_id": "V1", "category_id": "C3"},
                     {"id": "I9", "vendor_id": "V1", "category_id": "C3"},
                     {"id": "I10", "vendor_id": "V1", "category_id": "C1"}],
      "order_items": {"columns": ["id", "order_id", "menu_item_id", "item_name", "quantity", "price",
                                 "unit_price", "is_voided"], "rows": []},
      "orders": {"columns": ["id", "storefront_id", "vendor_id", "bill_printed_at", "created_at", "table_number",
                             "customer_name", "customer_phone", "placed_by_staff_id", "settled_by_staff_id",
                             "payment_method", "cash_amount", "pos_amount", "transfer_amount", "total_amount",
                             "delivery_type", "discount_amount", "vat_amount", "service_charge"], "rows": []}
    })");
    // Added apart from the literal above because the logo's address is known only at run time.
    t["vendors"] = Json::array({Json{{"id", "V1"},
                                     {"business_name", "Mama Put Kitchen"},
                                     {"address", "12 Allen Avenue, Ikeja, Lagos"},
                                     {"contact_info", "0803 000 0000"},
                                     {"whatsapp_number", nullptr},
                                     {"business_logo", logo_url},
                                     {"bill_settings",
                                      {{"show_logo", true},
                                       {"show_barcode", true},
                                       {"show_account_details", true},
                                       {"price_display", "unit_and_total"},
                                       {"thank_you_message", "Thank you! Come again soon."}}}}});
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: demo_backend PORT [--every SECONDS] [--logo PNG]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    int every = 8;
    std::string logo_path = "assets/mealbrook_mark.png";
    // Options are read as flag and value pairs. A flag at the end without a value is ignored: with
    // "9000 --every 5 --logo" the loop stops at i = 4, since 5 < 5 is false, and the default logo
    // path stays.
    for (int i = 2; i + 1 < argc; i += 2) {
        // atoi gives 0 for text that is no number, and the floor of 1 covers that too. With 0 the
        // due time below would never move on, and a bill would be settled at every turn of the
        // loop.
        if (std::strcmp(argv[i], "--every") == 0) every = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--logo") == 0) logo_path = argv[i + 1];
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    mbtest::PostgrestServer server("demo-anon-key", "127.0.0.1", port);
    // The vendor row needs the logo's address, so that is asked for before the file itself is
    // registered below.
    server.load(tables(server.file_url("/files/logo.png")));
    try {
        server.serve_file("/files/logo.png", 200, "image/png", logo_file(logo_path));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo backend: no logo (%s)\n", e.what());
    }
    std::printf("demo backend: %s (key demo-anon-key), Printer Agent ID SF1, a new bill every %d s\n",
                server.url().c_str(), every);
    // Output to a pipe or file is held back in a buffer; flushing lets whoever started the demo
    // read this line at once.
    std::fflush(stdout);

    std::mt19937 rng(std::random_device{}());
    // Both ends are included, so an index into an array needs its size less one as the upper end.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The empty entry yields a bill with no guest name, and the last one has letters outside
    // ASCII.
    const char* guests[] = {"Tunde", "Amaka", "Kelechi", "Ngozi", "Femi", "", "Zainab", "Ìyá Ọ̀ṣun"};
    int n = 0;
    // The first bill comes after three seconds, whatever --every says.
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!stopping) {
        // Short naps instead of one long wait, so that a stop signal is noticed soon even when
        // bills are minutes apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() < next) continue;
        // Counted from the previous due time, not from now, so delays don't add up; a late loop
        // catches up on the following turns.
        next += std::chrono::seconds(every);
        // The first bill is D1001, and the count starts over with each run.
        const std::string id = "D" + std::to_string(1000 + ++n);
        double total = 0;
        const int count = pick(1, 6);
        for (int k = 0; k < count; ++k) {
            const Dish& d = MENU[pick(0, std::size(MENU) - 1)];
            const int qty = pick(1, 3);
            // About one line in ten. A voided line is still stored but adds nothing: two Jollof
            // Rice at 2500 and a voided Chapman total 5000. If every line is voided, the total is
            // 0.
            const bool voided = pick(0, 9) == 0;
            if (!voided) total += qty * d.price;
            // The lines go in before their order, so whoever sees the order can already find them.
            // The same dish may be drawn twice; the index k keeps the line ids apart.
            server.insert("order_items", Json{{"id", id + "-" + std::to_string(k)},
                                              {"order_id", id},
                                              {"menu_item_id", d.menu_item_id},
                                              {"item_name", d.name},
                                              {"quantity", qty},
                                              {"price", d.price},
                                              {"is_voided", voided}});
        }
        Json order = {{"id", id},
                      {"storefront_id", "SF1"},
                      {"vendor_id", "V1"},
                      {"created_at", mbtest::iso_utc()},
                      {"table_number", std::to_string(pick(1, 20))},
                      {"customer_name", guests[pick(0, std::size(guests) - 1)]},
                      {"placed_by_staff_id", pick(0, 1) ? "S1" : "S3"},
                      {"settled_by_staff_id", "S2"},
                      {"delivery_type", pick(0, 3) ? "dine_in" : "takeaway"},
                      {"total_amount", total}};
        switch (pick(0, 3)) {
            case 0: order["payment_method"] = "cash", order["cash_amount"] = total; break;
            case 1: order["payment_method"] = "pos", order["pos_amount"] = total; break;
            case 2: order["payment_method"] = "transfer", order["transfer_amount"] = total; break;
            default:
                order["payment_method"] = "split";
                // The card takes what the rounded-down cash third leaves, so the two parts add up
                // to the total: 5000 splits into 1666 in cash and 3334 by card.
                order["cash_amount"] = std::floor(total / 3);
                order["pos_amount"] = total - std::floor(total / 3);
        }
        order["bill_printed_at"] = mbtest::iso_utc();  // settled: the point-of-sale stamps the bill last
        server.insert("orders", order);
        // The count includes voided dishes, though the amount doesn't.
        std::printf("demo backend: bill %s settled (%d dish(es), NGN %.2f)\n", id.c_str(), count, total);
        std::fflush(stdout);
    }
    return 0;
}
