/*
 * Pins down how loosely typed JSON values are read: as filled or not, as money amounts, as whole
 * quantities, as trimmed text and as ids. The tests run sample values through the reading
 * functions and stream the input into the failure message, so a failing entry of a table names
 * itself. Values that stand for "nothing given" get a fallback, while unusable ones must raise
 * ValueError.
 */
#include <gtest/gtest.h>

#include "core/loose.hpp"

using mb::Json;

namespace {

TEST(Loose, Filled) {
    for (const Json& v : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_FALSE(mb::is_filled(v)) << v.dump();
    // A container counts by its size, not its content: [0] and {"a": null} hold only unfilled
    // values, yet are filled. A single space is filled too, so text is not trimmed first.
    for (const Json& v : {Json(true), Json(1), Json(-0.5), Json(" "), Json::array({0}), Json{{"a", nullptr}}})
        EXPECT_TRUE(mb::is_filled(v)) << v.dump();
}

TEST(Loose, Amounts) {
    struct Case {
        Json in;
        double out;
    };
    for (const auto& c : std::vector<Case>{{Json(), 0}, {Json(""), 0}, {Json(false), 0}, {Json(1500), 1500},
                                           {Json(" 12.5 "), 12.5}, {Json("-3"), -3}, {Json(2.75), 2.75},
                                           {Json("+4"), 4}})
        EXPECT_DOUBLE_EQ(mb::as_amount(c.in, "price"), c.out) << c.in.dump();
    // Signs may not be stacked: dropping a leading plus and parsing the rest would let "+-5"
    // through as -5.
    for (const Json& bad : {Json("abc"), Json("1,000"), Json(true), Json::array({1}), Json("nan"), Json("12x"),
                            Json("+-5"), Json("++5"), Json("+")})
        EXPECT_THROW(mb::as_amount(bad, "price"), mb::ValueError) << bad.dump();
}

TEST(Loose, Quantities) {
    struct Case {
        Json in;
        std::int64_t out;
    };
    // Fractions of numbers are cut toward zero: -2.7 gives -2, where rounding down would give -3.
    // A quantity of 0 becomes 1, unlike an amount of 0.
    for (const auto& c : std::vector<Case>{{Json(), 1}, {Json(0), 1}, {Json(""), 1}, {Json(3), 3}, {Json(2.7), 2},
                                           {Json(-2.7), -2}, {Json(" 4 "), 4}})
        EXPECT_EQ(mb::as_quantity(c.in, "quantity"), c.out) << c.in.dump();
    try {
        mb::as_quantity(Json("abc"), "quantity");
        FAIL();
    } catch (const mb::ValueError& e) {
        EXPECT_STREQ(e.what(), "quantity \"abc\" is not a whole number");
    }
    // The text "2.5" is refused although the number 2.7 is cut to 2. 1e300 does not fit
    // std::int64_t, so a bare cast would be undefined.
    for (const Json& bad : {Json("2.5"), Json(true), Json::object({{"a", 1}}), Json(1e300)})
        EXPECT_THROW(mb::as_quantity(bad, "quantity"), mb::ValueError) << bad.dump();
}

TEST(Loose, TrimTakesAnySpaceAway) {
    struct Case {
        std::string in, out;
    };
    // Only the ends are trimmed, so the space inside "SF 1" stays. Letters outside ASCII take
    // several bytes, and none of these may be lost.
    for (const auto& c : std::vector<Case>{{" SF1\t\n", "SF1"},
                                           {"\u00a0SF1\u00a0", "SF1"},           // no-break spaces of a paste
                                           {"\u2003\u3000SF 1\u202f\ufeff", "SF 1"},  // em, ideographic, BOM
                                           {"\u00a0", ""},
                                           {"Café\u00a0", "Café"},
                                           {"ẹ", "ẹ"}})
        EXPECT_EQ(mb::trim(c.in), c.out) << c.in;
}

TEST(Loose, TextsAndIds) {
    EXPECT_EQ(mb::value_text(Json("x y")), "x y");
    EXPECT_EQ(mb::value_text(Json(12)), "12");
    EXPECT_EQ(mb::value_text(Json(2.5)), "2.5");
    EXPECT_EQ(mb::value_text(Json(3.0)), "3.0");
    EXPECT_EQ(mb::id_text(Json(12)), "12");
    // A number and its text form give the same id, so ids match whichever way they were sent.
    EXPECT_EQ(mb::id_text(Json("12")), "12");
    EXPECT_EQ(mb::id_text(Json()), "");
    EXPECT_EQ(mb::field(Json::array(), "a"), Json());
    EXPECT_EQ(mb::field(Json{{"a", 1}}, "a"), Json(1));
}

}  // namespace
