/*
 * Lays out customer receipts, their plain-text preview, kitchen tickets, barcodes and the short
 * banners set around printouts. Paper and preview share draw_receipt: paper goes to the
 * EscPosWriter it is given, the preview to a collector that keeps only the text. The functions
 * returning bytes run a layout or a banner on a fresh BufferWriter and hand back what it gathered.
 * Styles are set as the layout goes along, so a block that enlarges or centres its text is
 * followed by a style that undoes it; keep such pairs together when moving code. The logo, the
 * barcode and the cut may fail without losing the rest of the printout.
 */
#include "render/receipt.hpp"

#include <zint.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "core/loose.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"
#include "render/layout.hpp"

namespace mb {

namespace {

// Sets the alignment alone; the other fields keep the defaults of Style.
Style align_style(Align a) {
    Style s;
    s.align = a;
    return s;
}

Style style_of(std::optional<Align> align, std::optional<bool> bold, std::optional<int> width = std::nullopt,
               std::optional<int> height = std::nullopt) {
    // An argument given as nullopt stays unset in the Style, so a caller states only what it wants
    // to set.
    Style s;
    s.align = align, s.bold = bold, s.width = width, s.height = height;
    return s;
}

// Every letter after a non-letter upper-cased, the rest lower-cased: "dine_in" -> "Dine In".
std::string title_case(const std::string& text) {
    std::u32string d = utf8::decode(text);
    bool prev_letter = false;
    for (char32_t& c : d) {
        // The underscore becomes a blank first and so counts as a non-letter, which makes the next
        // letter a capital. A digit or an apostrophe does the same: "2go" gives "2Go".
        if (c == U'_') c = U' ';
        const bool letter = utf8::is_upper_letter(c) || utf8::is_lower_letter(c);
        if (letter) c = prev_letter ? utf8::to_lower_letter(c) : utf8::to_upper_letter(c);
        prev_letter = letter;
    }
    return utf8::encode(d);
}

// Collects the text of a layout and drops everything a printer alone would show.
class TextCollector : public EscPosWriter {
public:
    // Only text() adds to `out`. Styles, images and the cut leave no trace, which is why
    // draw_receipt pads centred lines with spaces itself when it draws the preview.
    void style(const Style&) override {}
    void text(std::string_view t) override { out.append(t); }
    void image(const GrayImage&) override {}
    void cut() override {}
    std::string out;
};

// One layout serves the paper and the preview, so the two cannot drift apart;
// `preview` selects the few places where plain text must stand in for the printer.
void draw_receipt(EscPosWriter& w, const Json& order, const std::vector<Json>& items, const Json& vendor,
                  const Json& bill, const std::optional<Json>& bank, int width, const std::optional<GrayImage>& logo,
                  bool preview) {
    // The line feed is added after one_line(), which would otherwise turn it into a blank along
    // with the line breaks in the data.
    auto line = [&](const std::string& s) { w.text(one_line(s) + "\n"); };
    // Bold body text needs exactly the string "bold"; any other value of font_weight gives the
    // regular weight.
    const bool bold_default = field(bill, "font_weight") == Json("bold");
    const std::string heavy = divider(width, "="), light = divider(width, "-");
    const std::string order_id = filled_text(order, "id");

    // Header
    if (is_filled(field(bill, "show_logo"))) {
        // The preview shows the placeholder whenever the setting is on, even if the vendor has no
        // logo; on paper a missing logo prints nothing.
        if (preview) {
            line(center("[ LOGO ]", width));
        } else if (logo) {
            // A logo the writer throws on is skipped and the receipt goes on. The centred style
            // set here does no harm then, since the name below sets its own alignment, weight and
            // size.
            try {
                w.style(align_style(Align::center));
                w.image(*logo);
            } catch (const std::exception&) {
            }
        }
    }
    // On paper the printer centres the name and doubles its size. The preview has neither, so
    // there the name is padded with spaces and put in capitals to stand out.
    w.style(style_of(Align::center, true, 2, 2));
    std::string name = filled_text(vendor, "business_name");
    if (name.empty()) name = "Mealbrook";
    line(preview ? center(utf8::to_upper_full(name), width) : name);
    w.style(style_of(Align::center, false, 1, 1));
    if (is_filled(field(bill, "show_address")) && is_filled(field(vendor, "address"))) {
        const std::string addr = value_text(field(vendor, "address"));
        line(preview ? center(addr, width) : addr);
    }
    std::string phone = filled_text(vendor, "contact_info");
    if (phone.empty()) phone = filled_text(vendor, "whatsapp_number");
    if (is_filled(field(bill, "show_phone")) && !phone.empty())
        line(preview ? center("Tel: " + phone, width) : "Tel: " + phone);
    w.cut_line(heavy, width);

    // Order details
    w.style(style_of(Align::left, bold_default));
    w.row("Order #", order_id, width);
    std::string date = filled_text(order, "created_at");
    // "YYYY-MM-DDTHH:MM:SS" is 19 characters long, so this drops fractions of a second and any
    // zone suffix. The time is printed as stored, with no conversion to local time.
    date = utf8::take(date, 19);
    std::replace(date.begin(), date.end(), 'T', ' ');
    w.row("Date", date, width);
    std::string cashier = filled_text(order, "settled_by_staff_name");
    if (cashier.empty()) cashier = filled_text(order, "verified_by_name");
    const std::pair<const char*, std::string> details[] = {
        {"Table", filled_text(order, "table_number")},
        {"Guest", filled_text(order, "customer_name")},
        {"Phone", filled_text(order, "customer_phone")},
        {"Waiter", filled_text(order, "placed_by_staff_name")},
        {"Cashier", cashier},
        {"Type", title_case(filled_text(order, "delivery_type"))},
    };
    // These rows vanish when their value is empty, while "Order #" and "Date" above print in any
    // case.
    for (const auto& [label, value] : details)
        if (!value.empty()) w.row(label, value, width);
    w.cut_line(light, width);

    // Items
    const bool unit_mode = field(bill, "price_display") == Json("unit_and_total");
    double subtotal = 0;
    for (const auto& item : items) {
        // A voided item neither prints nor counts towards the subtotal.
        if (is_filled(field(item, "is_voided"))) continue;
        const std::int64_t qty = item_quantity(item);
        const double unit = item_unit_price(item);
        const double total = static_cast<double>(qty) * unit;
        subtotal += total;
        const std::string label = std::to_string(qty) + " x " + item_name(item);
        // With "unit_and_total" an item takes two lines: 2 at 3500 prints "2 x Jollof Rice", then
        // "@ NGN 3,500.00 = NGN 7,000.00" on the right. Otherwise the name and the item's total
        // share one row.
        if (unit_mode) {
            w.cut_line(label, width);
            w.row("", "@ " + fmt_money(unit) + " = " + fmt_money(total), width);
        } else {
            w.row(label, fmt_money(total), width, width - 14);
        }
    }
    w.cut_line(light, width);

    // Totals
    w.style(style_of(std::nullopt, false));
    // The subtotal is summed from the lines printed above, but TOTAL comes from order_total(),
    // which prefers the order's own total_amount. The figures therefore need not add up when the
    // order's data disagree.
    w.row("Subtotal", fmt_money(subtotal), width);
    const std::pair<const char*, const char*> charges[] = {{"discount_amount", "Discount"},
                                                           {"vat_amount", "VAT"},
                                                           {"service_charge", "Service Charge"},
                                                           {"vip_charge", "VIP Charge"}};
    for (const auto& [key, label] : charges) {
        const double amount = as_amount(field(order, key), key);
        // Zero and negative amounts print no row. A discount is expected as a positive number and
        // gets its minus sign here.
        if (amount > 0)
            w.row(label, (std::string(label) == "Discount" ? "-" : "") + fmt_money(amount), width);
    }
    w.style(style_of(std::nullopt, true, 2, 2));
    // At double width each character fills two columns, so the row is laid out in half of them: 24
    // on a 48-column paper. The preview has no double width and uses the full line. The style
    // after this must return to single size, because the payment rows count on the full width
    // again.
    w.row("TOTAL", fmt_money(order_total(order, items)), preview ? width : width / 2);
    w.style(style_of(std::nullopt, bold_default, 1, 1));

    // Payment
    const auto pays = payment_lines(order);
    if (!pays.empty()) {
        w.cut_line(light, width);
        for (const auto& [label, value] : pays) w.row(label, value, width);
    }

    // Bank transfer
    if (is_filled(field(bill, "show_account_details"))) {
        // Each field falls back on its own: the bill's value wins, and the vendor's account fills
        // in only what the bill leaves empty. Without an account an empty field stays empty and
        // its row is left out.
        auto pick = [&](const char* key) {
            std::string own = filled_text(bill, key);
            return !own.empty() || !bank ? own : filled_text(*bank, key);
        };
        const std::string bank_name = pick("bank_name"), number = pick("account_number"),
                          account = pick("account_name");
        if (!bank_name.empty() || !number.empty() || !account.empty()) {
            w.cut_line(light, width);
            w.style(style_of(Align::center, true));
            line(preview ? center("BANK TRANSFER", width) : "BANK TRANSFER");
            w.style(style_of(Align::left, bold_default));
            if (!bank_name.empty()) w.row("Bank", bank_name, width);
            if (!number.empty()) w.row("Account #", number, width);
            if (!account.empty()) w.row("Name", account, width);
        }
    }

    // Barcode
    if (is_filled(field(bill, "show_barcode")) && !order_id.empty()) {
        w.text("\n");
        if (preview) {
            line(center("[ BARCODE: " + order_id + " ]", width));
        } else {
            // The order id is printed under the bars only once the image has been accepted. If no
            // barcode can be made, or the writer throws, the receipt continues, and the id still
            // stands in the "Order #" row.
            try {
                if (auto img = render_barcode_image(order_id, width)) {
                    w.style(align_style(Align::center));
                    w.image(*img);
                    w.style(style_of(Align::center, false));
                    line(order_id);
                }
            } catch (const std::exception&) {
            }
        }
    }

    // Closing
    w.cut_line(heavy, width);
    w.style(style_of(Align::center, false));
    if (is_filled(field(bill, "show_thank_you"))) {
        std::string thanks = filled_text(bill, "thank_you_message");
        if (thanks.empty()) thanks = "Thank you!";
        line(preview ? center(thanks, width) : thanks);
    }
    if (preview) {
        // Written with text() rather than line(), which would add a line feed after the last line.
        // The preview also ends before the cut.
        w.text(center("Powered by Mealbrook", width));
        return;
    }
    line("Powered by Mealbrook");
    w.text("\n");
    // By now the whole receipt has been written, so a failing cut must not turn it into an error
    // for the caller.
    try {
        w.cut();
    } catch (const std::exception&) {
    }
}

}  // namespace

void render_receipt(EscPosWriter& writer, const Json& order, const std::vector<Json>& items, const Json& vendor,
                    const Json& bill, const std::optional<Json>& bank, int width_chars,
                    const std::optional<GrayImage>& logo_img) {
    draw_receipt(writer, order, items, vendor, bill, bank, width_chars, logo_img, false);
}

std::string customer_receipt_bytes(const Json& order, const std::vector<Json>& items, const Json& vendor,
                                   const Json& bill, const std::optional<Json>& bank, int width_chars,
                                   const std::optional<GrayImage>& logo_img, bool open_drawer, TextAsImage text) {
    // The writer and the layout get the same width, so both reckon with the same number of
    // columns.
    BufferWriter writer(text, width_chars);
    render_receipt(writer, order, items, vendor, bill, bank, width_chars, logo_img);
    std::string bytes = writer.collected_bytes();
    if (open_drawer) bytes += drawer_kick_pulse();
    return bytes;
}

std::string reprint_banner() {
    BufferWriter w;
    w.style(Style{Align::center, true, 1, 2});
    w.text("REPRINT\n");
    // Ends in plain left-aligned text, so the size and weight of the banner do not carry over into
    // the printout that follows.
    w.style(Style{Align::left, false, 1, 1});
    return w.collected_bytes();
}

std::vector<std::string> wrap_words(const std::string& text, std::size_t columns) {
    // Fills lines greedily: a word joins the current line if it fits with one blank before it,
    // else it starts the next. "the bar printer" in 8 columns gives "the bar" and "printer".
    // Widths are counted in columns, not bytes.
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        // After the last word find() returns npos; clamping it to the size lets `at` step past the
        // end and stops the loop.
        const std::size_t space = std::min(text.find(' ', at), text.size());
        std::string word = text.substr(at, space - at);
        at = space + 1;
        // Leading, trailing and doubled blanks give empty words, so runs of blanks shrink to one.
        // Text made only of blanks gives no lines at all.
        if (word.empty()) continue;
        // A word wider than the line is cut where the line ends; nothing else is.
        while (utf8::columns(word) > columns) {
            // The pending line goes out first to keep the words in order. "abcdefghij" in 4
            // columns then gives "abcd" and "efgh", and "ij" is left to begin a line that later
            // words may join.
            if (!line.empty()) lines.push_back(std::exchange(line, {}));
            const std::string head = utf8::take_columns(word, columns);
            // Not even one character fits, for example when `columns` is 0. Without this break the
            // word would never get shorter and the loop would not end; the rest is kept whole
            // instead.
            if (head.empty()) break;
            lines.push_back(head);
            word = word.substr(head.size());
        }
        if (line.empty()) line = word;
        else if (utf8::columns(line + " " + word) <= columns) line += " " + word;
        else lines.push_back(std::exchange(line, word));
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

namespace {
// A heading, bold and tall (and wide when `wide`), over a centred line; then back to plain text. Both are
// broken at spaces to the paper's width, so the printer never breaks a word.
std::string banner(const std::string& heading, const std::string& line, int width_chars, bool wide = false) {
    // The floor of 8 keeps a zero or negative width from becoming zero or a huge unsigned number.
    // It also leaves room for "REPRINT?", which is exactly 8 columns.
    const std::size_t width = static_cast<std::size_t>(std::max(width_chars, 8));
    // A heading word too long for double width stands in single width rather than cut.
    std::size_t at = 0;
    while (wide && at < heading.size()) {
        const std::size_t space = std::min(heading.find(' ', at), heading.size());
        // One word that is too wide takes double width from the entire heading. At 32 columns the
        // limit is 16, so "FOR KITCHEN" stays wide, while a station name with a 17-column word
        // does not.
        if (utf8::columns(std::string_view(heading).substr(at, space - at)) > width / 2) wide = false;
        at = space + 1;
    }
    BufferWriter w;
    w.style(Style{Align::center, true, wide ? 2 : 1, 2});
    for (const std::string& l : wrap_words(heading, wide ? width / 2 : width)) w.text(l + "\n");
    w.style(Style{Align::center, false, 1, 1});
    for (const std::string& l : wrap_words(line, width)) w.text(l + "\n");
    w.style(Style{Align::left, false, 1, 1});
    return w.collected_bytes();
}
}  // namespace

std::string reprint_question_banner(const std::string& hh_mm, int width_chars) {
    return banner("REPRINT?", "the agent stopped while this was printing at " + hh_mm + "; it may have printed already.",
                  width_chars);
}

std::string late_banner(const std::string& hh_mm, int width_chars) {
    return banner("LATE", "waiting since " + hh_mm + ": the printer did not take it then.", width_chars);
}

std::string failover_banner(const std::string& station, int width_chars) {
    // The name is put in capitals before banner() measures it, because full upper-casing can
    // lengthen a word, as when "ß" becomes "SS".
    return banner("FOR " + utf8::to_upper_full(station),
                  "the " + station + " printer did not take this ticket; please take it there.", width_chars, true);
}

std::string with_test_marks(const std::string& bytes) {
    BufferWriter w;
    w.style(Style{Align::center, true, 1, 2});
    w.text(std::string(TEST_MARK) + "\n");
    w.style(Style{Align::left, false, 1, 1});
    const std::string mark = w.collected_bytes();
    // At the top, and at the bottom before the paper is cut, so either end of the slip says it.
    const std::string cut = {0x1B, 'd', 4, 0x1D, 'V', 1};
    // The last cut is the one that counts: whatever follows it, such as a drawer pulse, stays
    // behind it. Without a cut the second mark simply goes at the very end.
    const std::size_t at = bytes.rfind(cut);
    if (at == std::string::npos) return mark + bytes + mark;
    return mark + bytes.substr(0, at) + mark + bytes.substr(at);
}

std::string render_preview_text(const Json& order, const std::vector<Json>& items, const Json& vendor,
                                const Json& bill, const std::optional<Json>& bank, int width_chars) {
    TextCollector c;
    // No logo is passed, since the preview draws only its placeholder.
    draw_receipt(c, order, items, vendor, bill, bank, width_chars, std::nullopt, true);
    return c.out;
}

std::optional<GrayImage> render_barcode_image(const std::string& value, int width_chars) {
    try {
        // The deleter frees the symbol together with its bitmap on every way out, the early
        // returns and exceptions included.
        std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> sym(ZBarcode_Create(), ZBarcode_Delete);
        if (!sym) return std::nullopt;
        sym->symbology = BARCODE_CODE128;
        sym->height = 8.0f;
        // One white module on either side of the bars; it is part of bitmap_width and so counts in
        // `modules` below.
        sym->whitespace_width = 1;
        // No text inside the picture: draw_receipt prints the order id below it as ordinary text.
        sym->show_hrt = 0;
        sym->scale = 0.5f;  // one pixel per module: scaling is done below, in whole dots
        sym->input_mode = DATA_MODE;
        int rc = ZBarcode_Encode_and_Buffer(sym.get(), reinterpret_cast<const unsigned char*>(value.data()),
                                            static_cast<int>(value.size()), 0);
        // Codes below ZINT_ERROR are warnings, and the symbol is still used.
        if (rc >= ZINT_ERROR || !sym->bitmap || sym->bitmap_width <= 0 || sym->bitmap_height <= 0) return std::nullopt;

        const int modules = sym->bitmap_width, rows = sym->bitmap_height;
        const int target = width_chars >= 48 ? 384 : 280;
        const int printable = width_chars >= 48 ? 576 : 384;
        // Rounding down keeps every module the same whole number of dots. For 103 modules on 48
        // columns, 384 / 103 gives 3 dots each, so the symbol takes 309 of the 384 dots.
        int dots = target / modules;
        int out_w = target;
        if (dots == 0) {
            // Too long for the usual width: one dot per module up to the paper's edge, else no barcode.
            if (modules > printable) return std::nullopt;
            dots = 1;
            out_w = modules;
        }
        // Scales the height with the width, but never below 40 dots. Multiplying before dividing
        // keeps the integer division from losing the ratio: 8 rows at 384 dots and 103 modules
        // give 29, so 40 is used.
        const int out_h = std::max(40, rows * out_w / modules);
        GrayImage img(out_w, out_h, 255);
        // The dots left over by the rounding are split between the sides: (384 - 309) / 2 leaves
        // 37 on the left.
        const int left = (out_w - modules * dots) / 2;
        for (int m = 0; m < modules; ++m) {
            // The bitmap holds three bytes (RGB) a pixel and one pixel a module, so module m
            // starts at byte 3 * m of the first row. A first byte of 128 or more counts as white.
            const unsigned char* px = sym->bitmap + 3 * m;  // the bars are the same on every row
            if (px[0] >= 128) continue;
            for (int d = 0; d < dots; ++d)
                for (int y = 0; y < out_h; ++y) img.at(left + m * dots + d, y) = 0;
        }
        return img;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void render_kitchen_ticket(EscPosWriter& w, const Json& order, const std::vector<Json>& items,
                           const std::string& station_name, int width) {
    auto line = [&](const std::string& s) { w.text(one_line(s) + "\n"); };
    w.style(style_of(Align::center, true, 2, 2));
    line(station_name.empty() ? "KITCHEN" : station_name);
    w.style(style_of(Align::center, true, 1, 1));
    line("KITCHEN TICKET");
    w.cut_line(divider(width, "="), width);
    w.style(style_of(Align::left, true));
    const std::string id = filled_text(order, "id");
    w.row("Order #", id.empty() ? "-" : id, width);
    const std::pair<const char*, const char*> details[] = {
        {"Table", "table_number"}, {"Guest", "customer_name"}, {"Waiter", "placed_by_staff_name"}};
    for (const auto& [label, key] : details)
        if (const std::string value = filled_text(order, key); !value.empty()) w.row(label, value, width);
    // The time at which the ticket is laid out, not the time the order was made.
    w.row("Time", local_hms(), width);
    w.cut_line(divider(width, "-"), width);
    // Dishes are double height but single width, so the full number of columns still applies.
    w.style(style_of(std::nullopt, true, 1, 2));
    for (const auto& item : items) {
        if (is_filled(field(item, "is_voided"))) continue;
        // value() is asked only of an object; an entry of another kind is treated as an ordinary
        // dish.
        if (item.is_object() && item.value(GROUP_HEADER_KEY, false) == true) {
            // A kitchen reads a line with a quantity as something to cook: a group's name is a header.
            w.style(style_of(Align::center, true, 1, 1));
            w.cut_line(item_name(item), width);
            // Puts the dish style back, or every dish after a header would print small and
            // centred.
            w.style(style_of(Align::left, true, 1, 2));
            continue;
        }
        const std::string change = item.is_object() ? item.value(CHANGE_KEY, std::string()) : std::string();
        // An added dish prints as "+ ADDED 2 x Jollof Rice". Any other value of the change key, or
        // none, counts as unchanged and gets only the two-blank indent.
        const std::string mark = change == "added" ? "+ ADDED " : change == "removed" ? "\u2212 REMOVED " : "  ";
        w.cut_line(mark + std::to_string(item_quantity(item)) + " x " + item_name(item), width);
    }
    w.style(style_of(std::nullopt, true, 1, 1));
    w.cut_line(divider(width, "="), width);
    w.style(style_of(Align::center, false));
    line("Powered by Mealbrook");
    w.text("\n");
    // As on the receipt, a failing cut does not cost the ticket already written.
    try {
        w.cut();
    } catch (const std::exception&) {
    }
}

std::string kitchen_ticket_bytes(const Json& order, const std::vector<Json>& items, const std::string& station_name,
                                 int width_chars, TextAsImage text) {
    BufferWriter writer(text, width_chars);
    render_kitchen_ticket(writer, order, items, station_name, width_chars);
    return writer.collected_bytes();
}

SamplePayload sample_payload() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    std::string created = format_local_time(now, "%Y-%m-%dT%H:%M:%S");
    // The microseconds within the current second. They are padded to six digits, so 1234 becomes
    // ".001234", and left out when zero; the receipt shows only the first 19 characters and never
    // prints them.
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        created += frac;
    }
    SamplePayload p;
    p.order = Json::object();
    p.order["id"] = "AB12CD";
    p.order["created_at"] = created;
    p.order["table_number"] = "5";
    p.order["customer_name"] = "John Doe";
    p.order["customer_phone"] = "08012345678";
    p.order["placed_by_staff_name"] = "Mary (Waiter)";
    p.order["settled_by_staff_name"] = "Sam (Cashier)";
    p.order["delivery_type"] = "dine_in";
    p.order["payment_method"] = "split";
    // The sample is meant to add up, so change its figures together: the payments 5000 + 8000 +
    // 5000 and the items 2 x 3500 + 1 x 5000 + 3 x 2000 both come to the total of 18000.
    p.order["cash_amount"] = 5000;
    p.order["pos_amount"] = 8000;
    p.order["transfer_amount"] = 5000;
    p.order["total_amount"] = 18000;
    p.items = {Json{{"item_name", "Jollof Rice"}, {"quantity", 2}, {"price", 3500}},
               Json{{"item_name", "Grilled Chicken"}, {"quantity", 1}, {"price", 5000}},
               Json{{"item_name", "Chapman"}, {"quantity", 3}, {"price", 2000}}};
    p.vendor = Json{{"business_name", "Mealbrook Demo Restaurant"},
                    {"address", "123 Main Street, Lagos"},
                    {"contact_info", "08012345678"}};
    return p;
}

}  // namespace mb
