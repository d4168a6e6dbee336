// Feeds arbitrary orders, items, vendors and bill settings through every layout.
// Unconvertible values must end in mb::ValueError; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/loose.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mb::Json in = mb::Json::parse(data, data + size, nullptr, false);
    if (in.is_discarded()) return 0;
    const mb::Json& order = mb::field(in, "order");
    const mb::Json& vendor = mb::field(in, "vendor");
    const mb::Json& bill = mb::field(in, "bill");
    std::vector<mb::Json> items;
    if (mb::field(in, "items").is_array())
        for (const auto& i : mb::field(in, "items")) items.push_back(i);
    std::optional<mb::Json> bank;
    if (!mb::field(in, "bank").is_null()) bank = mb::field(in, "bank");
    const int width = mb::field(in, "narrow").is_boolean() && mb::field(in, "narrow").get<bool>() ? 32 : 48;
    std::optional<mb::GrayImage> logo;
    if (mb::is_filled(mb::field(in, "logo"))) logo = mb::GrayImage(240, 40, 0);

    // Names in any script are drawn (shaped, reordered, cut) unless the input says "never".
    const mb::TextAsImage text = mb::text_as_image_of(mb::field(in, "text_as_image"));
    try {
        mb::customer_receipt_bytes(order, items, vendor, bill, bank, width, logo, false, text);
    } catch (const mb::ValueError&) {
    }
    try {
        mb::kitchen_ticket_bytes(order, items, mb::value_text(mb::field(in, "station")), width, text);
    } catch (const mb::ValueError&) {
    }
    try {
        mb::render_preview_text(order, items, vendor, bill, bank, width);
    } catch (const mb::ValueError&) {
    }
    mb::fmt_money(mb::field(order, "total_amount"));
    return 0;
}
