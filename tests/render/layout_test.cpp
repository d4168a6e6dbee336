/*
 * Pins the layout and money rules receipts are built from: padding by printed column, amounts,
 * totals, item fallbacks and payment lines. Records are loose JSON, so a value may be a number, a
 * numeric string, null or absent, and the tests fix which forms count as zero, which fall back to
 * another source and which throw ValueError. The last test covers render_to_bytes, which runs a
 * rendering function on a writer and returns the bytes.
 */
#include <gtest/gtest.h>

#include "core/loose.hpp"
#include "render/layout.hpp"

using mb::Json;

namespace {

TEST(Layout, KvAndCenterCountColumns) {
    // The gap fills the line exactly: 7 + 35 + 6 = 48 columns, and 7 + 19 + 6 = 32 on narrow
    // paper.
    EXPECT_EQ(mb::kv("Order #", "AB12CD", 48), "Order #" + std::string(35, ' ') + "AB12CD");
    EXPECT_EQ(mb::kv("Order #", "AB12CD", 32), "Order #" + std::string(19, ' ') + "AB12CD");
    // An empty right side still gets its padding, so the line ends in blanks.
    EXPECT_EQ(mb::kv("Split as:", "", 32), "Split as:" + std::string(23, ' '));
    EXPECT_EQ(mb::kv("", "x", 4), "   x");
    // 30 and 20 columns cannot share 48, yet neither side is cut: one blank parts them and the
    // line runs to 51 columns.
    EXPECT_EQ(mb::kv(std::string(30, 'a'), std::string(20, 'b'), 48), std::string(30, 'a') + " " + std::string(20, 'b'));
    EXPECT_EQ(mb::kv("  • Cash", "NGN 5,000.00", 48).size(), 48u + 2);  // the bullet is one column, three bytes
    // Seven columns are spare, so three go on the left; the odd one is dropped and nothing is
    // padded on the right.
    EXPECT_EQ(mb::center(std::string(25, 'x'), 32), "   " + std::string(25, 'x'));
    EXPECT_EQ(mb::center(std::string(40, 'x'), 32), std::string(32, 'x'));
    EXPECT_EQ(mb::center("Ọlá", 7), "  Ọlá");
    // A combining mark sits on its letter: "Bọ̀la" typed decomposed is four columns, on paper and on screen.
    const std::string bola = "Bo\u0323\u0300la";
    EXPECT_EQ(mb::kv(bola, "x", 8), bola + "   x");
    EXPECT_EQ(mb::center(bola, 8), "  " + bola);
    // Six columns are cut to five: B, ọ̀, l, a and j, the two marks counting for nothing.
    EXPECT_EQ(mb::center(bola + "ji", 5), "Bo\u0323\u0300laj");
    EXPECT_EQ(mb::center("Bo\u0323\u0300", 2), "Bo\u0323\u0300");  // a cut keeps the marks of the last letter
    EXPECT_EQ(mb::divider(3, "="), "===");
    EXPECT_EQ(mb::divider(2), "--");
}

TEST(Layout, Money) {
    struct Case {
        Json in;
        const char* out;
    };
    // Null and an empty string count as zero, while text that is no number is shown as it stands.
    // Rounding follows the stored binary value: 0.125 and 0.375 are exact ties and go to the even
    // digit, 0.12 and 0.38, but 2.675 is stored slightly below its tie and gives 2.67. A negative
    // amount that rounds to zero loses its minus sign.
    for (const auto& c : std::vector<Case>{{Json(18000), "NGN 18,000.00"},
                                           {Json(), "NGN 0.00"},
                                           {Json(0), "NGN 0.00"},
                                           {Json(""), "NGN 0.00"},
                                           {Json("1500"), "NGN 1,500.00"},
                                           {Json("abc"), "NGN abc"},
                                           {Json(-1500.5), "NGN -1,500.50"},
                                           {Json(0.125), "NGN 0.12"},
                                           {Json(0.375), "NGN 0.38"},
                                           {Json(2.675), "NGN 2.67"},
                                           {Json(999.995), "NGN 1,000.00"},
                                           {Json(1234567.891), "NGN 1,234,567.89"},
                                           {Json(100), "NGN 100.00"},
                                           {Json(1000), "NGN 1,000.00"},
                                           {Json(-0.0), "NGN 0.00"},
                                           {Json(-0.001), "NGN 0.00"},
                                           {Json(-0.005), "NGN -0.01"}})
        EXPECT_EQ(mb::fmt_money(c.in), c.out) << c.in.dump();
}

TEST(Layout, OrderTotal) {
    // Computed, these come to 700: 2 x 100, nothing for the voided 50, and 500 for the last one,
    // whose zero price yields to unit_price and whose absent quantity counts as 1.
    const std::vector<Json> items = {Json{{"quantity", 2}, {"price", 100}},
                                     Json{{"quantity", 1}, {"price", 50}, {"is_voided", true}},
                                     Json{{"price", 0}, {"unit_price", 500}}};
    // A stored zero is a real total and stands; only null, absent or unreadable totals are
    // computed from the items.
    EXPECT_EQ(mb::order_total(Json{{"total_amount", 0}}, items), 0);
    // A computed total leaves voided items out: they were never served.
    EXPECT_EQ(mb::order_total(Json{{"total_amount", nullptr}}, items), 700);
    EXPECT_EQ(mb::order_total(Json{{"total_amount", "abc"}}, items), 700);
    EXPECT_EQ(mb::order_total(Json{{"total_amount", " 99.5 "}}, items), 99.5);
    EXPECT_EQ(mb::order_total(Json::object(), items), 700);
    // An unreadable quantity throws, unlike an unreadable total, because there is nothing left to
    // fall back on.
    EXPECT_THROW(mb::order_total(Json::object(), {Json{{"quantity", "abc"}}}), mb::ValueError);
}

TEST(Layout, ItemRules) {
    // A quantity of zero counts as one, the same as an absent quantity.
    EXPECT_EQ(mb::item_quantity(Json{{"quantity", 0}}), 1);
    EXPECT_EQ(mb::item_quantity(Json::object()), 1);
    EXPECT_EQ(mb::item_unit_price(Json{{"price", 0}, {"unit_price", 500}}), 500);
    EXPECT_EQ(mb::item_unit_price(Json{{"quantity", nullptr}, {"unit_price", 1500}}), 1500);
    EXPECT_EQ(mb::item_unit_price(Json::object()), 0);
    EXPECT_EQ(mb::item_name(Json{{"item_name", ""}, {"name", "Suya"}}), "Suya");
    EXPECT_EQ(mb::item_name(Json{{"item_name", nullptr}}), "Item");
    // Caught by hand because the wording matters too: it must name the field and quote the value.
    try {
        mb::item_unit_price(Json{{"price", "cheap"}});
        FAIL();
    } catch (const mb::ValueError& e) {
        EXPECT_STREQ(e.what(), "price \"cheap\" is not an amount");
    }
}

TEST(Layout, PaymentLines) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Json order;
        Lines out;
    };
    // A named method other than split hides the amounts, as the cash case shows. With no method, a
    // single amount stands alone, while two bring in the "Split as:" heading. A blank method and a
    // negative amount print nothing.
    const std::vector<Case> cases = {
        {Json{{"payment_method", "split"}, {"cash_amount", 5000}, {"pos_amount", 8000}, {"transfer_amount", 5000}},
         {{"Payment", "SPLIT"},
          {"Split as:", ""},
          {"  • Cash", "NGN 5,000.00"},
          {"  • POS", "NGN 8,000.00"},
          {"  • Transfer", "NGN 5,000.00"}}},
        {Json{{"payment_method", "cash"}, {"cash_amount", 100}}, {{"Payment", "CASH"}}},
        {Json{{"transfer_amount", "2500"}}, {{"  • Transfer", "NGN 2,500.00"}}},
        {Json{{"cash_amount", 1}, {"pos_amount", 2}}, {{"Split as:", ""}, {"  • Cash", "NGN 1.00"}, {"  • POS", "NGN 2.00"}}},
        {Json{{"payment_method", "  "}, {"cash_amount", -5}}, {}},
        {Json::object(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mb::payment_lines(c.order), c.out) << c.order.dump();
    EXPECT_THROW(mb::payment_lines(Json{{"payment_method", 5}}), mb::ValueError);
    EXPECT_THROW(mb::payment_lines(Json{{"cash_amount", "lots"}}), mb::ValueError);
}

TEST(Layout, RenderToBytesPassesArgumentsThrough) {
    auto bytes = mb::render_to_bytes([](mb::EscPosWriter& w, const std::string& s, int n) {
        for (int i = 0; i < n; ++i) w.text(s);
    }, std::string("ab"), 2);
    // The writer's opening commands come first in the bytes, so only the last four are compared.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "abab");
    // An error inside the rendering function must reach the caller instead of ending in half a
    // receipt.
    EXPECT_THROW(mb::render_to_bytes([](mb::EscPosWriter&) { throw mb::ValueError("x"); }), mb::ValueError);
}

}  // namespace
