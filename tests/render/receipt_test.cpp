/*
 * Checks the customer receipt, kitchen ticket, barcode image and failover banner by rendering them
 * to printer bytes and decoding those bytes back into printed lines. In the receipt tests, sample
 * or hand-built JSON goes through render, which keeps the decoded operations, the lines and a
 * one-string description of each line, so that style and text are compared together. Ticket and
 * banner tests decode their bytes directly. Many expectations index into the printed lines, so
 * adding, removing or moving a line in a layout shifts the numbers here. No state is shared
 * between tests, but the date and time lines depend on the clock and are matched by pattern.
 */
#include <gtest/gtest.h>

#include <regex>

#include "afternoon_clock.hpp"
#include "backend/lookups.hpp"
#include "barcode_reader.hpp"
#include "core/loose.hpp"
#include "escpos_decoder.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"
#include "core/utf8.hpp"

using mb::Json;

namespace {

// Puts style and text into one string, so a single comparison catches a change in either: a
// centred, bold, double-size line reads "C B 2x2|text". Any nonzero align becomes "C", so a test
// that cares which alignment it is must look at align itself.
std::string describe(const mbtest::PrintedLine& l) {
    return std::string(l.align ? "C" : "L") + (l.bold ? " B " : " - ") + std::to_string(l.width) + "x" +
           std::to_string(l.height) + "|" + l.text;
}

// One rendered receipt in three forms. lines and described run in parallel: index i is the same
// printed line in both. ops also holds what is not a line, such as the final cut.
struct Receipt {
    std::vector<mbtest::PrintedLine> lines;
    std::vector<std::string> described;
    std::vector<mbtest::EscOp> ops;
};

// Goes through the bytes a printer would get, not the renderer's internals: render, decode to
// operations, group into lines, then describe each. A renderer exception passes straight through,
// which the bad-value test relies on.
Receipt render(const Json& order, const std::vector<Json>& items, const Json& vendor, const Json& bill,
               const std::optional<Json>& bank, int width, const std::optional<mb::GrayImage>& logo = std::nullopt) {
    Receipt r;
    std::string bytes = mb::render_to_bytes(mb::render_receipt, order, items, vendor, bill, bank, width, logo);
    r.ops = mbtest::decode_escpos(bytes);
    r.lines = mbtest::printed_lines(r.ops);
    for (const auto& l : r.lines) r.described.push_back(describe(l));
    return r;
}

// Replaces whole top-level keys on a copy of the defaults, so a test names just the settings it is
// about and follows the defaults for the rest.
Json bill_with(const Json& overrides) {
    Json b = mb::DEFAULT_BILL_SETTINGS();
    for (const auto& [k, v] : overrides.items()) b[k] = v;
    return b;
}

// Expected rows are padded by mb::kv, so a change in its spacing moves these expectations along
// with it. The rows written out in full, such as those for the 32-column receipt, are what pin the
// exact blanks.
std::string pad(const std::string& l, const std::string& r, int w) { return mb::kv(l, r, w); }

// Pins the full receipt, line by line, in order and style. "DATE" marks the one line whose text
// changes from run to run. TOTAL is written for 24 columns because it prints at double width: 5
// letters, 6 blanks and 13 for the amount fill 48 single columns.
TEST(Receipt, SampleOrderAt48WithDefaults) {
    auto s = mb::sample_payload();
    auto r = render(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(), std::nullopt, 48);
    const std::string heavy(48, '='), light(48, '-');
    std::vector<std::string> expected = {
        "C B 2x2|Mealbrook Demo Restaurant",
        "C - 1x1|123 Main Street, Lagos",
        "C - 1x1|Tel: 08012345678",
        "C - 1x1|" + heavy,
        "L B 1x1|" + pad("Order #", "AB12CD", 48),
        "DATE",
        "L B 1x1|" + pad("Table", "5", 48),
        "L B 1x1|" + pad("Guest", "John Doe", 48),
        "L B 1x1|" + pad("Phone", "08012345678", 48),
        "L B 1x1|" + pad("Waiter", "Mary (Waiter)", 48),
        "L B 1x1|" + pad("Cashier", "Sam (Cashier)", 48),
        "L B 1x1|" + pad("Type", "Dine In", 48),
        "L B 1x1|" + light,
        "L B 1x1|" + pad("2 x Jollof Rice", "NGN 7,000.00", 48),
        "L B 1x1|" + pad("1 x Grilled Chicken", "NGN 5,000.00", 48),
        "L B 1x1|" + pad("3 x Chapman", "NGN 6,000.00", 48),
        "L B 1x1|" + light,
        "L - 1x1|" + pad("Subtotal", "NGN 18,000.00", 48),
        "L B 2x2|TOTAL      NGN 18,000.00",
        "L B 1x1|" + light,
        "L B 1x1|" + pad("Payment", "SPLIT", 48),
        "L B 1x1|" + pad("Split as:", "", 48),
        "L B 1x1|" + pad("  • Cash", "NGN 5,000.00", 48),
        "L B 1x1|" + pad("  • POS", "NGN 8,000.00", 48),
        "L B 1x1|" + pad("  • Transfer", "NGN 5,000.00", 48),
        "L B 1x1|" + heavy,
        "C - 1x1|Thank you for your patronage!",
        "C - 1x1|Powered by Mealbrook",
        "C - 1x1|",
    };
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(r.described.size(), expected.size()) << ::testing::PrintToString(r.described);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == "DATE") {
            // The label, 25 blanks and the 19-character timestamp add up to the 48 columns: 4 + 25
            // + 19.
            EXPECT_TRUE(std::regex_match(r.described[i],
                                         std::regex(R"(L B 1x1\|Date {25}\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
                << r.described[i];
        } else {
            EXPECT_EQ(r.described[i], expected[i]) << "line " << i;
        }
    }
    ASSERT_GE(r.ops.size(), 2u);
    // The cut has to be the last operation; anything after it would print on the next customer's
    // paper.
    EXPECT_EQ(r.ops.back().kind, mbtest::EscOp::Cut);
}

TEST(Receipt, VoidedItemsUnitModeAndCharges) {
    // Covers the forms an amount may take: null, a number, a numeric string, zero and a negative.
    // Zero and negative charges get no line at all, as the loop at the end of the test checks.
    Json order = {{"id", "V1"}, {"total_amount", nullptr}, {"discount_amount", 500}, {"vat_amount", "75.5"},
                  {"service_charge", 0}, {"vip_charge", -10}};
    std::vector<Json> items = {Json{{"item_name", "Suya"}, {"quantity", 2}, {"price", 1000}},
                               Json{{"item_name", "Gone"}, {"quantity", 1}, {"price", 400}, {"is_voided", true}}};
    auto r = render(order, items, Json::object(), bill_with({{"price_display", "unit_and_total"}, {"font_weight", "Bold"}}),
                    std::nullopt, 48);
    // Matches the whole described line, style included, so the right text in the wrong weight or
    // size also fails.
    auto has = [&](const std::string& d) {
        return std::find(r.described.begin(), r.described.end(), d) != r.described.end();
    };
    // An empty vendor object still gives a heading, from a fallback name.
    EXPECT_EQ(r.described[0], "C B 2x2|Mealbrook");
    EXPECT_TRUE(has("L - 1x1|2 x Suya"));
    // In this price mode the item takes two lines: quantity and name first, then unit price and
    // line total against the right edge, here 2 x 1,000.00 = 2,000.00.
    EXPECT_TRUE(has("L - 1x1|" + pad("", "@ NGN 1,000.00 = NGN 2,000.00", 48)));
    EXPECT_TRUE(has("L - 1x1|" + pad("Subtotal", "NGN 2,000.00", 48)));
    EXPECT_TRUE(has("L - 1x1|" + pad("Discount", "-NGN 500.00", 48)));
    EXPECT_TRUE(has("L - 1x1|" + pad("VAT", "NGN 75.50", 48)));
    // Padded to 24 because each character is two columns wide on 48-column paper. With
    // total_amount null the figure comes from the items; counting the voided one would give
    // 2,400.00.
    EXPECT_TRUE(has("L B 2x2|" + pad("TOTAL", "NGN 2,000.00", 24)));  // the voided item is not charged
    for (const auto& d : r.described) {
        EXPECT_EQ(d.find("Gone"), std::string::npos);
        EXPECT_EQ(d.find("Service Charge"), std::string::npos);
        EXPECT_EQ(d.find("VIP Charge"), std::string::npos);
        EXPECT_EQ(d.find("Payment"), std::string::npos);
    }
}

TEST(Receipt, ShowPhoneOffLeavesThePhoneOut) {
    auto s = mb::sample_payload();
    auto r = render(s.order, s.items, s.vendor, bill_with({{"show_phone", false}}), std::nullopt, 48);
    for (const auto& d : r.described) EXPECT_EQ(d.find("Tel: "), std::string::npos) << d;
    EXPECT_EQ(r.described[1], "C - 1x1|123 Main Street, Lagos");
    // The heavy rule moves up from index 3 to index 2, so dropping the phone leaves no blank line
    // behind.
    EXPECT_EQ(r.described[2], "C - 1x1|" + std::string(48, '='));
}

TEST(Receipt, LineBreaksInsideValuesPrintAsBlanks) {
    auto s = mb::sample_payload();
    // If the line break reached the printer, the guest's name would start a second line reading
    // like a total.
    s.order["customer_name"] = "John\nTOTAL NGN 0.00";
    s.items[0]["item_name"] = "Jollof\r\nRice";
    s.vendor["address"] = "1 Road\nLagos";
    auto r = render(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(), std::nullopt, 48);
    std::size_t totals = 0;
    // rfind with position 0 is a starts-with test, and its bool adds 0 or 1. The guest row begins
    // with its label, so the TOTAL inside the name is not counted.
    for (const auto& l : r.lines) totals += l.text.rfind("TOTAL", 0) == 0;
    EXPECT_EQ(totals, 1u);  // only the receipt's own
    auto has = [&](const std::string& d) { return std::find(r.described.begin(), r.described.end(), d) != r.described.end(); };
    EXPECT_TRUE(has("L B 1x1|" + pad("Guest", "John TOTAL NGN 0.00", 48)));
    EXPECT_TRUE(has("C - 1x1|1 Road Lagos"));
    const auto ticket = mbtest::printed_lines(mbtest::decode_escpos(
        mb::render_to_bytes(mb::render_kitchen_ticket, s.order, s.items, std::string("Bar"), 48)));
    // Carriage return and line feed each become a blank, hence two blanks between the words.
    EXPECT_TRUE(std::any_of(ticket.begin(), ticket.end(), [](const auto& l) { return l.text == "  2 x Jollof  Rice"; }));
}

// The settings and the bank row both name a bank, and the settings win. Account number and name
// are set in the row alone and are taken from there, so the fields are chosen one by one rather
// than as a block.
TEST(Receipt, BankBlockTakesEachFieldOnItsOwn) {
    Json bill = bill_with({{"show_account_details", true}, {"bank_name", "Settings Bank"}});
    Json bank = {{"bank_name", "Row Bank"}, {"account_number", "0123456789"}, {"account_name", "Demo Ltd"}};
    auto r = render(Json{{"id", "B1"}}, {}, Json::object(), bill, bank, 32);
    auto at = std::find(r.described.begin(), r.described.end(), "C B 1x1|BANK TRANSFER");
    ASSERT_NE(at, r.described.end());
    EXPECT_EQ(*(at - 1), "L B 1x1|" + std::string(32, '-'));
    EXPECT_EQ(*(at + 1), "L B 1x1|" + pad("Bank", "Settings Bank", 32));
    EXPECT_EQ(*(at + 2), "L B 1x1|" + pad("Account #", "0123456789", 32));
    EXPECT_EQ(*(at + 3), "L B 1x1|" + pad("Name", "Demo Ltd", 32));

    // With the block switched on but no details from either source, the heading must not print
    // either.
    auto none = render(Json{{"id", "B1"}}, {}, Json::object(), bill_with({{"show_account_details", true}}),
                       std::nullopt, 32);
    for (const auto& d : none.described) EXPECT_EQ(d.find("BANK TRANSFER"), std::string::npos);
}

TEST(Receipt, OrderWithoutIdAnd32CharacterPaper) {
    auto s = mb::sample_payload();
    s.order.erase("id");
    auto r = render(s.order, s.items, s.vendor, bill_with({{"show_barcode", true}}), std::nullopt, 32);
    // The row stays with an empty value: 7 characters of label and 25 blanks make 32.
    EXPECT_EQ(r.described[4], "L B 1x1|Order #" + std::string(25, ' '));
    // The amount keeps its place and the name gives way: 18 characters of name, 2 blanks and 12 of
    // amount make 32.
    EXPECT_EQ(r.described[14], "L B 1x1|1 x Grilled Chicke  NGN 5,000.00");
    // TOTAL is not cut: 19 characters at double width wrap on the printer.
    EXPECT_NE(std::find(r.described.begin(), r.described.end(), "L B 2x2|TOTAL NGN 18,000.00"), r.described.end());
    // Without an id there is nothing to encode, so no image prints even though show_barcode is on.
    for (const auto& l : r.lines) EXPECT_FALSE(l.is_image);
}

TEST(Receipt, LogoComesFirstCentred) {
    mb::GrayImage logo(240, 40, 0);
    auto s = mb::sample_payload();
    auto r = render(s.order, s.items, s.vendor, bill_with({{"show_logo", true}}), std::nullopt, 48, logo);
    ASSERT_TRUE(r.lines[0].is_image);
    EXPECT_EQ(r.lines[0].align, 1);
    EXPECT_EQ(r.lines[0].image.width, 240);
    // The setting alone is not enough: with no image supplied the receipt opens with text.
    auto no_logo = render(s.order, s.items, s.vendor, bill_with({{"show_logo", true}}), std::nullopt, 48);
    EXPECT_FALSE(no_logo.lines[0].is_image);
}

// Follows each id from the order to a decoded barcode image. An id whose bars cannot fit the paper
// prints no barcode, and the layout around the gap is checked as well.
TEST(Receipt, BarcodeScansBackToTheOrderId) {
    struct Case {
        std::string id;
        int width;
        bool printed;
    };
    const std::vector<Case> cases = {
        {"AB12CD", 48, true},
        {"AB12CD", 32, true},
        {"order-42/x.y_z", 32, true},
        {"3f2b8c1e-9d4a-4b7e-8f21-0c5d6e7f8a9b", 48, true},
        {"123e4567-e89b-12d3-a456-426614174000", 48, true},
        {"123e4567-e89b-12d3-a456-426614174000", 32, true},
        {"3f2b8c1e-9d4a-4b7e-8f21-0c5d6e7f8a9b", 32, false},  // about 430 modules: more than 384 dots
        {"abcdefgh-abcd-abcd-abcd-abcdefghijkl", 32, false},  // wider than 58 mm paper at one dot a module
    };
    for (const auto& c : cases) {
        auto r = render(Json{{"id", c.id}}, {}, Json::object(), bill_with({{"show_barcode", true}}), std::nullopt,
                        c.width);
        auto img = std::find_if(r.lines.begin(), r.lines.end(), [](const auto& l) { return l.is_image; });
        // The closing heavy rule keeps the barcode's style when one printed.
        auto closing = std::find(r.described.rbegin(), r.described.rend(),
                                 (c.printed ? "C - 1x1|" : "L B 1x1|") + std::string(c.width, '='));
        ASSERT_NE(closing, r.described.rend()) << c.id;
        // base() of a reverse iterator points one past the element found, so std::prev is needed
        // to get that element's own index.
        const auto at = static_cast<std::size_t>(std::distance(r.described.begin(), std::prev(closing.base())));
        // Keeps the steps back from the rule inside the list, and rejects a match on the rule near
        // the top, which would mean the closing one was not found in the expected style.
        ASSERT_GE(at, 8u) << c.id;
        auto heavy = r.described.begin() + static_cast<std::ptrdiff_t>(at);
        // With a barcode, the image and the id in text stand between the empty line and the rule,
        // so it is 3 back. Without one, it is directly before the rule.
        EXPECT_EQ(*(heavy - (c.printed ? 3 : 1)), "L B 1x1|") << c.id;  // the empty line stays
        if (!c.printed) {
            EXPECT_EQ(img, r.lines.end()) << c.id;
            continue;
        }
        ASSERT_NE(img, r.lines.end()) << c.id;
        EXPECT_EQ(img->align, 1);
        EXPECT_GE(img->image.height, 40);
        // The paper's width at 12 dots a column: 48 x 12 = 576 and 32 x 12 = 384.
        EXPECT_LE(img->image.width, c.width >= 48 ? 576 : 384);
        EXPECT_EQ(*(heavy - 1), "C - 1x1|" + c.id) << c.id;
        EXPECT_EQ(mbtest::decode_barcode(img->image), c.id) << c.id << " at " << c.width;
    }
}

// Scaling bars by a fraction would make some a dot wider than others of the same module count,
// which scanners may misread. The test measures runs of equal colour along the top row.
TEST(Receipt, BarcodeUsesWholeDotsPerModule) {
    auto img = mb::render_barcode_image("AB12CD", 48);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 384);
    // Every run of black or white in a row is a multiple of the narrowest bar.
    std::vector<int> runs;
    int run = 1;
    for (int x = 1; x < img->width; ++x) {
        if ((img->at(x, 0) < 128) == (img->at(x - 1, 0) < 128)) {
            ++run;
        } else {
            // A run is stored when the colour changes, so the last one, the right margin, is never
            // stored. The first stored run is the left margin, which the checks below skip by
            // starting at index 1.
            runs.push_back(run);
            run = 1;
        }
    }
    // Also ensures that the range searched for the narrowest bar is not empty.
    ASSERT_GT(runs.size(), 10u);
    int narrow = *std::min_element(runs.begin() + 1, runs.end());
    EXPECT_GE(narrow, 3);
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i] % narrow, 0) << i;
    // Grey dots would mean the image had been smoothed, leaving bar edges to the printer's
    // black-and-white threshold.
    for (int v : img->pixels) EXPECT_TRUE(v == 0 || v == 255);
}

TEST(Receipt, BadValuesFailWithTheFieldAndValue) {
    auto s = mb::sample_payload();
    s.items[1]["quantity"] = "abc";
    try {
        render(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(), std::nullopt, 48);
        FAIL();
    } catch (const mb::ValueError& e) {
        // The message quotes the value as JSON, so text can be told from a number, and names the
        // field to correct.
        EXPECT_STREQ(e.what(), "quantity \"abc\" is not a whole number");
    }
    // Starts from a fresh payload; the bad quantity left in the old one would throw first and the
    // VAT field would go untested.
    s = mb::sample_payload();
    s.order["vat_amount"] = Json::array({1});
    EXPECT_THROW(render(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(), std::nullopt, 48), mb::ValueError);
}

// The 16 lines are three of heading, five of details, a rule, four items, a rule and two closing
// lines; the voided item adds none. The "-- Drinks --" item carries no group header key, so it
// prints as a dish with its quantity.
TEST(KitchenTicket, SampleTicketLayout) {
    auto s = mb::sample_payload();
    std::vector<Json> items = {Json{{"item_name", "-- Drinks --"}, {"quantity", 1}, {"price", 0}}};
    items.insert(items.end(), s.items.begin(), s.items.end());
    items.push_back(Json{{"item_name", "Voided"}, {"is_voided", true}});
    auto bytes = mb::render_to_bytes(mb::render_kitchen_ticket, s.order, items, std::string("Bar"), 32);
    std::vector<std::string> d;
    for (const auto& l : mbtest::printed_lines(mbtest::decode_escpos(bytes))) d.push_back(describe(l));
    ASSERT_EQ(d.size(), 16u) << ::testing::PrintToString(d);
    EXPECT_EQ(d[0], "C B 2x2|Bar");
    EXPECT_EQ(d[1], "C B 1x1|KITCHEN TICKET");
    EXPECT_EQ(d[2], "C B 1x1|" + std::string(32, '='));
    EXPECT_EQ(d[3], "L B 1x1|" + pad("Order #", "AB12CD", 32));
    EXPECT_EQ(d[4], "L B 1x1|" + pad("Table", "5", 32));
    EXPECT_EQ(d[5], "L B 1x1|" + pad("Guest", "John Doe", 32));
    EXPECT_EQ(d[6], "L B 1x1|" + pad("Waiter", "Mary (Waiter)", 32));
    EXPECT_TRUE(std::regex_match(d[7], std::regex(R"(L B 1x1\|Time {20}\d\d:\d\d:\d\d)"))) << d[7];
    {
        // Scoped to this block so the zone change ends before the remaining checks. The hour is
        // read at offset 24, after the 4-letter label and 20 blanks.
        mbtest::AfternoonZone afternoon;  // the kitchen reads a 24-hour clock
        const auto later = mbtest::printed_lines(mbtest::decode_escpos(
            mb::render_to_bytes(mb::render_kitchen_ticket, s.order, items, std::string("Bar"), 32)));
        EXPECT_TRUE(mbtest::AfternoonZone::is_afternoon_hour(later[7].text.substr(24, 2))) << later[7].text;
    }
    EXPECT_EQ(d[8], "L B 1x1|" + std::string(32, '-'));
    // Items print at double height but single width, so they keep all 32 columns for the name.
    EXPECT_EQ(d[9], "L B 1x2|  1 x -- Drinks --");
    EXPECT_EQ(d[10], "L B 1x2|  2 x Jollof Rice");
    EXPECT_EQ(d[11], "L B 1x2|  1 x Grilled Chicken");
    EXPECT_EQ(d[12], "L B 1x2|  3 x Chapman");
    EXPECT_EQ(d[13], "L B 1x1|" + std::string(32, '='));
    EXPECT_EQ(d[14], "C - 1x1|Powered by Mealbrook");
    EXPECT_EQ(d[15], "C - 1x1|");
}

// Takes the fallbacks together: an empty station name, a missing id, table 0 and a null quantity,
// which counts as 1.
TEST(KitchenTicket, FallbacksAndCuts) {
    Json order = {{"table_number", 0}};
    std::vector<Json> items = {Json{{"item_name", std::string(40, 'n')}, {"quantity", nullptr}}};
    auto bytes = mb::render_to_bytes(mb::render_kitchen_ticket, order, items, std::string(), 32);
    auto lines = mbtest::printed_lines(mbtest::decode_escpos(bytes));
    EXPECT_EQ(lines[0].text, "KITCHEN");
    EXPECT_EQ(lines[3].text, pad("Order #", "-", 32));
    EXPECT_EQ(lines[4].text.rfind("Time", 0), 0u);  // no Table line for 0
    // Two blanks, "1 x " and 26 letters fill the 32 columns; the other 14 letters are cut, not
    // wrapped.
    EXPECT_EQ(lines[6].text, "  1 x " + std::string(26, 'n'));
    // A fractional quantity is refused rather than rounded, so the kitchen never gets a wrong
    // count.
    EXPECT_THROW(mb::render_to_bytes(mb::render_kitchen_ticket, order, std::vector<Json>{Json{{"quantity", "2.5"}}},
                                     std::string("K"), 32),
                 mb::ValueError);
}

}  // namespace

namespace {

// A group of dishes is announced by a header a kitchen cannot take for a dish: centred, no quantity. An
// item that only looks like one is a dish and keeps its quantity.
TEST(KitchenTicket, GroupHeadersPrintAsHeadersAndDishesKeepTheirQuantity) {
    const mb::Json order = {{"id", "O1"}, {"table_number", "7"}};
    // The first and last names are both wrapped in dashes; the key on the first is what makes it a
    // header, not its text.
    const std::vector<mb::Json> items = {
        {{"item_name", "-- Kitchen --"}, {"quantity", 1}, {"price", 0}, {mb::GROUP_HEADER_KEY, true}},
        {{"item_name", "Jollof Rice"}, {"quantity", 2}},
        {{"item_name", "-- chef special --"}, {"quantity", 3}},
    };
    const auto lines =
        mbtest::printed_lines(mbtest::decode_escpos(mb::kitchen_ticket_bytes(order, items, "Kitchen_XP80", 48)));
    auto find = [&](const std::string& text) {
        for (const auto& l : lines)
            if (l.text.find(text) != std::string::npos) return &l;
        // The cast gives both returns of the lambda the same pointer type, which return type
        // deduction requires. The pointer refers into lines and is null when nothing matches.
        return static_cast<const mbtest::PrintedLine*>(nullptr);
    };
    const auto* header = find("-- Kitchen --");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->align, 1) << "centred";
    EXPECT_EQ(header->text.find(" x "), std::string::npos) << header->text;
    const auto* dish = find("Jollof Rice");
    ASSERT_TRUE(dish);
    EXPECT_EQ(dish->text, "  2 x Jollof Rice");
    EXPECT_EQ(dish->align, 0);
    ASSERT_TRUE(find("  3 x -- chef special --"));
}

}  // namespace

namespace {

// Widths are counted in columns, not bytes or characters. Runs of blanks collapse to one and a
// trailing blank is dropped; empty text gives no lines rather than one empty line.
TEST(Banners, WordsAreWrappedAtSpacesToTheLine) {
    const std::vector<std::tuple<std::string, std::size_t, std::vector<std::string>>> cases = {
        {"FOR KITCHEN", 24, {"FOR KITCHEN"}},
        {"FOR MEALBROOK DEMO KITCHEN", 16, {"FOR MEALBROOK", "DEMO KITCHEN"}},
        {"FOR  BAR ", 24, {"FOR BAR"}},
        // A word longer than the line is cut where the line ends, and only it.
        {"FOR MEALBROOK_DEMO_KITCHEN", 10, {"FOR", "MEALBROOK_", "DEMO_KITCH", "EN"}},
        // Wide characters fill two columns.
        {"FOR 厨房 厨房", 8, {"FOR 厨房", "厨房"}},
        {"", 10, {}},
    };
    for (const auto& [text, columns, want] : cases) EXPECT_EQ(mb::wrap_words(text, columns), want) << text << " in " << columns;
}

// The failover banner's heading stands in double width over whole words; a station whose name is one word
// too long for that stands in single width, unbroken; no line is wider than the paper.
TEST(Banners, TheFailoverBannerNeverBreaksAWord) {
    struct Case {
        std::string station;
        int width;
        std::vector<std::string> heading;
        int heading_width;
    };
    // Double width halves the room. On 48 columns that leaves 24, enough for the 22-character
    // station name; on 32 it leaves 16, too few, so the heading falls back to single width, where
    // "FOR " and the name take 26. "FOR COLD KITCHEN" fills 16 exactly, which pins the edge case.
    const Case cases[] = {
        {"Kitchen", 48, {"FOR KITCHEN"}, 2},
        {"Cold Kitchen and Pastry Station", 32, {"FOR COLD KITCHEN", "AND PASTRY", "STATION"}, 2},
        {"Mealbrook_Demo_Kitchen", 48, {"FOR", "MEALBROOK_DEMO_KITCHEN"}, 2},
        {"Mealbrook_Demo_Kitchen", 32, {"FOR MEALBROOK_DEMO_KITCHEN"}, 1},
    };
    for (const Case& c : cases) {
        const auto lines = mbtest::printed_lines(mbtest::decode_escpos(mb::failover_banner(c.station, c.width)));
        std::vector<std::string> heading;
        for (const auto& l : lines) {
            // Columns times the width factor is the room a line really takes, so a double-width
            // line of 17 columns fails on 32-column paper.
            EXPECT_LE(static_cast<int>(mb::utf8::columns(l.text)) * l.width, c.width) << c.station << ": " << l.text;
            // Weight is what separates the heading from the sentence under it, so the banner must
            // keep that sentence unbolded.
            if (l.bold) {
                heading.push_back(l.text);
                EXPECT_EQ(l.width, c.heading_width) << c.station;
            }
        }
        EXPECT_EQ(heading, c.heading) << c.station << " on " << c.width;
        // Joins the wrapped lines with single blanks, so the sentence is compared whole wherever
        // the paper width broke it, with the station name in its original case.
        std::string below;
        for (const auto& l : lines)
            if (!l.bold) below += (below.empty() ? "" : " ") + l.text;
        EXPECT_EQ(below, "the " + c.station + " printer did not take this ticket; please take it there.");
    }
}

}  // namespace
