/*
 * Checks the byte stream a BufferWriter builds, mostly by decoding it back into operations instead
 * of comparing raw bytes. Such a test fills a fresh writer, passes collected_bytes() to
 * decode_escpos and, where finished lines matter, hands the result to printed_lines, which gathers
 * text, style and images per line. The code page conversion is tested apart, straight on
 * to_cp1252.
 */
#include <gtest/gtest.h>

#include "escpos_decoder.hpp"
#include "render/escpos.hpp"

using mbtest::EscOp;

namespace {

// A writer that was given nothing already holds these three operations, so the tests below look
// from the end of the list or filter by kind.
TEST(EscPosWriter, StartsWithResetKanjiOffAndCodePage) {
    mb::BufferWriter w;
    auto ops = mbtest::decode_escpos(w.collected_bytes());
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].kind, EscOp::Init);
    EXPECT_EQ(ops[1].kind, EscOp::CancelKanji);
    EXPECT_EQ(ops[2].kind, EscOp::CodePage);
    EXPECT_EQ(ops[2].a, 16);
}

TEST(EscPosWriter, StylesAndTextInCallOrder) {
    mb::BufferWriter w;
    mb::Style big;
    big.align = mb::Align::center, big.bold = true, big.width = 2, big.height = 2;
    w.style(big);
    w.text("Café Ọlá • Señor\n");
    mb::Style partial;
    partial.bold = false, partial.height = 1;
    w.style(partial);
    w.text("x\n");
    w.cut();
    auto lines = mbtest::printed_lines(mbtest::decode_escpos(w.collected_bytes()));
    ASSERT_EQ(lines.size(), 2u);
    // This writer folds text instead of drawing it: Ọ is not in the code page and becomes O, while
    // é, á, ñ and the bullet are and stay.
    EXPECT_EQ(lines[0].text, "Café Olá • Señor");
    EXPECT_EQ(lines[0].align, 1);
    EXPECT_TRUE(lines[0].bold);
    EXPECT_EQ(lines[0].width, 2);
    EXPECT_EQ(lines[0].height, 2);
    // A partial style keeps the attributes it does not name.
    EXPECT_EQ(lines[1].align, 1);
    EXPECT_FALSE(lines[1].bold);
    EXPECT_EQ(lines[1].width, 2);
    EXPECT_EQ(lines[1].height, 1);
    auto ops = mbtest::decode_escpos(w.collected_bytes());
    ASSERT_GE(ops.size(), 2u);
    // cut() feeds the paper before cutting, so the two must come last and in this order.
    EXPECT_EQ(ops[ops.size() - 2].kind, EscOp::Feed);
    EXPECT_EQ(ops.back().kind, EscOp::Cut);
}

TEST(EscPosWriter, TextIsWindows1252NeverUtf8) {
    struct Case {
        const char* in;
        std::string out;
    };
    // ESC, GS and carriage return become "?", a tab becomes a blank and a newline stays. Literals
    // are split after a hex escape where the next character is itself a hex digit, as in "\x80"
    // "5", or the escape would swallow it.
    for (const auto& c : std::vector<Case>{{"•", "\x95"},
                                           {"é", "\xE9"},
                                           {"€5", "\x80" "5"},
                                           {"ẹ", "e"},
                                           {"Ł", "?"},
                                           {"漢", "?"},
                                           {"e\xCC\x81", "e"},  // decomposed: the mark is dropped
                                           {"\xFF", "?"},       // broken UTF-8
                                           {"—", "\x97"},
                                           {"Jollof\x1b" "p\x01\x19", "Jollof?p??"},  // no drawer kick
                                           {"a\x1dV\x01" "b\tc\rd\n", "a?V?b c?d\n"}})
        EXPECT_EQ(mb::to_cp1252(c.in), c.out) << c.in;
}

TEST(EscPosWriter, ImageIsAThresholdedRasterPaddedAndBanded) {
    mb::GrayImage img(10, 300, 255);
    img.at(0, 0) = 0;
    img.at(9, 0) = 127;   // dark enough
    img.at(1, 0) = 128;   // light enough
    img.at(5, 299) = 10;
    mb::BufferWriter w;
    w.image(img);
    auto ops = mbtest::decode_escpos(w.collected_bytes());
    // These point into ops, which must stay alive and unchanged while they are used.
    std::vector<const EscOp*> bands;
    for (const auto& op : ops)
        if (op.kind == EscOp::Raster) bands.push_back(&op);
    // A band holds at most 256 rows here, so 300 rows give 256 and 44, and the dot in row 299
    // turns up in row 43 of the second band.
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[0]->raster.width, 16);  // padded to whole bytes
    EXPECT_EQ(bands[0]->raster.height, 256);
    EXPECT_EQ(bands[1]->raster.height, 44);
    EXPECT_EQ(bands[0]->raster.at(0, 0), 0);
    EXPECT_EQ(bands[0]->raster.at(9, 0), 0);
    EXPECT_EQ(bands[0]->raster.at(1, 0), 255);
    for (int x = 10; x < 16; ++x) EXPECT_EQ(bands[0]->raster.at(x, 0), 255);
    EXPECT_EQ(bands[1]->raster.at(5, 43), 0);
    auto lines = mbtest::printed_lines(ops);
    // Both bands must join without a gap, so they read back as one line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[image 16x300]");
}

TEST(EscPosWriter, EmptyImageFails) {
    mb::BufferWriter w;
    EXPECT_THROW(w.image(mb::GrayImage()), std::invalid_argument);
}

}  // namespace
