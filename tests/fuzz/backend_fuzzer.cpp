// Feeds arbitrary PostgREST answers (a status byte, then the body) through the client's reading of
// the answer and then every reading rule the watcher applies to rows: orders, items, vendors and
// routing. A refused answer must be a BackendError, an unusable value a ValueError; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/backend_client.hpp"
#include "backend/lookups.hpp"
#include "core/loose.hpp"
#include "core/timestamp.hpp"
#include "render/layout.hpp"
#include "watcher/routing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const long statuses[] = {200, 200, 200, 206, 400, 401, 404, 408, 429, 500, 502, 503, 301, 0};
    const long status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<mb::Json> rows;
    try {
        rows = mb::rows_of_answer(status, body);
    } catch (const mb::BackendError& e) {
        if (std::string(e.what()).empty()) __builtin_trap();
        return 0;
    }

    std::map<std::string, std::string> menu_to_main;
    for (const mb::Json& row : rows) {
        // As the watcher reads a bill's stamp.
        if (const mb::Json& stamp = mb::field(row, "bill_printed_at"); mb::is_filled(stamp))
            (void)mb::parse_iso8601(mb::value_text(stamp));
        (void)mb::id_text(mb::field(row, "id"));
        try {
            (void)mb::bill_settings_of(row, "V1");
        } catch (const std::runtime_error&) {
        }
        try {
            (void)mb::item_quantity(row);
            (void)mb::item_name(row);
            (void)mb::item_unit_price(row);
        } catch (const mb::ValueError&) {
        }
        if (mb::is_filled(mb::field(row, "main_category_id")))
            menu_to_main[mb::id_text(mb::field(row, "id"))] = mb::id_text(mb::field(row, "main_category_id"));
    }
    try {
        (void)mb::order_total(rows.empty() ? mb::Json::object() : rows.front(), rows);
    } catch (const mb::ValueError&) {
    }
    const mb::Json routes = rows.empty() ? mb::Json::object() : mb::field(rows.front(), "routes");
    try {
        (void)mb::route_items(rows, menu_to_main, routes, "cups:Front");
    } catch (const mb::ValueError&) {
    }
    return 0;
}
