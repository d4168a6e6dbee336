#pragma once
// Layout rules shared by the receipt, the kitchen ticket and the text preview.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "render/escpos.hpp"

namespace mb {

// A value inside a printed line: its line breaks print as blanks, so a name can never start a line
// of its own (and forge one, such as a TOTAL).
std::string one_line(std::string_view text);

std::string divider(int width, const std::string& ch = "-");
// Cut to `width` columns (a combining mark takes none), then (width - length) / 2 spaces in front; nothing on the right.
std::string center(const std::string& text, int width);
// left, at least one space, right; never cut.
std::string kv(const std::string& left, const std::string& right, int width);

// "NGN 1,234.50"; never fails: a value that is no amount prints as its text.
std::string fmt_money(const Json& value);
std::string fmt_money(double amount);

// Item reading rules.
std::int64_t item_quantity(const Json& item);
double item_unit_price(const Json& item);
std::string item_name(const Json& item);

// total_amount when it is a number (or numeric text), else the sum over the items that are not voided.
double order_total(const Json& order, const std::vector<Json>& items);

// The payment block as (label, value) pairs.
std::vector<std::pair<std::string, std::string>> payment_lines(const Json& order);

// Runs a renderer on a fresh BufferWriter and gives the finished bytes.
template <class Renderer, class... Args>
std::string render_to_bytes(Renderer&& renderer, Args&&... args) {
    BufferWriter writer;
    std::forward<Renderer>(renderer)(writer, std::forward<Args>(args)...);
    return writer.collected_bytes();
}

}  // namespace mb
