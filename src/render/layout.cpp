/*
 * Turns loosely typed order data into the strings and numbers that a slip shows. One group of
 * functions pads text by printed columns, another formats money, and the rest read quantity,
 * price, name, total and payments from JSON, trying a preferred field before its fallback. Some
 * unreadable values are replaced by a fallback, while others leave as a ValueError, so callers
 * must know which reader they use.
 */
#include "render/layout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/loose.hpp"
#include "core/utf8.hpp"

namespace mb {

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Blank for blank, so the columns counted before still hold.
    for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
    return out;
}

std::string divider(int width, const std::string& ch) {
    std::string out;
    // ch is a string, so a multi-byte character still counts as one step; a width of zero or less
    // gives an empty line.
    for (int i = 0; i < width; ++i) out += ch;
    return out;
}

std::string center(const std::string& text, int width) {
    std::string cut = utf8::take_columns(text, static_cast<std::size_t>(std::max(width, 0)));
    const int len = static_cast<int>(utf8::columns(cut));
    // An odd blank falls to the right: 3 columns in a width of 8 get (8 - 3) / 2 = 2 in front.
    return std::string(static_cast<std::size_t>(std::max(0, (width - len) / 2)), ' ') + cut;
}

std::string kv(const std::string& left, const std::string& right, int width) {
    const int used = static_cast<int>(utf8::columns(left) + utf8::columns(right));
    return left + std::string(static_cast<std::size_t>(std::max(1, width - used)), ' ') + right;
}

std::string fmt_money(double amount) {
    // to_chars rounds the exact binary value, ties to even, the same on every platform.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed, 2);
    std::string s(buf, r.ptr);
    // Infinity and NaN have no decimal point, so the substr(dot) at the end would throw for them.
    if (!std::isfinite(amount)) return "NGN " + s;
    std::string sign;
    if (!s.empty() && s[0] == '-') {
        s.erase(0, 1);
        // -0.001 and negative zero show as 0.00, never as "-0.00".
        if (s.find_first_not_of("0.") != std::string::npos) sign = "-";
    }
    const std::size_t dot = s.find('.');
    std::string whole = s.substr(0, dot), grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: for 1234567 that is at i =
        // 1 and i = 4, giving 1,234,567.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    return "NGN " + sign + grouped + s.substr(dot);
}

std::string fmt_money(const Json& value) {
    try {
        return fmt_money(as_amount(value, "amount"));
    } catch (const ValueError&) {
        return "NGN " + value_text(value);
    }
}

std::int64_t item_quantity(const Json& item) { return as_quantity(field(item, "quantity"), "quantity"); }

double item_unit_price(const Json& item) {
    // A filled price decides the matter: if it cannot be read, the error goes to the caller and
    // unit_price is not tried.
    if (is_filled(field(item, "price"))) return as_amount(field(item, "price"), "price");
    if (is_filled(field(item, "unit_price"))) return as_amount(field(item, "unit_price"), "unit_price");
    return 0.0;
}

std::string item_name(const Json& item) {
    for (const char* key : {"item_name", "name"})
        if (std::string text = filled_text(item, key); !text.empty()) return text;
    return "Item";
}

double order_total(const Json& order, const std::vector<Json>& items) {
    const Json& total = field(order, "total_amount");
    // A numeric total is taken as it stands, zero included. Blank or unreadable text, or another
    // type, leads to the sum below.
    if (total.is_number()) return total.get<double>();
    if (total.is_string()) {
        try {
            if (!trim(total.get<std::string>()).empty()) return as_amount(total, "total_amount");
        } catch (const ValueError&) {
        }
    }
    // Voided items were never served, so they are not charged.
    double sum = 0;
    for (const auto& item : items)
        if (!is_filled(field(item, "is_voided"))) sum += static_cast<double>(item_quantity(item)) * item_unit_price(item);
    return sum;
}

std::vector<std::pair<std::string, std::string>> payment_lines(const Json& order) {
    const Json& pm = field(order, "payment_method");
    std::string method;
    if (is_filled(pm)) {
        if (!pm.is_string()) throw ValueError("payment_method " + pm.dump() + " is not text");
        method = trim(pm.get<std::string>());
    }
    std::vector<std::pair<std::string, std::string>> out;
    if (!method.empty()) out.emplace_back("Payment", to_upper(method));

    std::vector<std::pair<std::string, std::string>> parts;
    const std::pair<const char*, const char*> sources[] = {
        {"cash_amount", "  • Cash"}, {"pos_amount", "  • POS"}, {"transfer_amount", "  • Transfer"}};
    for (const auto& [key, label] : sources) {
        double amount = as_amount(field(order, key), key);
        if (amount > 0) parts.emplace_back(label, fmt_money(amount));
    }
    // Two or more positive amounts are listed under a heading. A single one is shown only if no
    // method is named, so "cash" with a cash_amount of 5000 prints just the Payment line.
    if (parts.size() >= 2) {
        out.emplace_back("Split as:", "");
        out.insert(out.end(), parts.begin(), parts.end());
    } else if (parts.size() == 1 && method.empty()) {
        out.push_back(parts.front());
    }
    return out;
}

}  // namespace mb
