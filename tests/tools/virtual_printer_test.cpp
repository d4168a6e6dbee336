#include <gtest/gtest.h>

#include "backend/lookups.hpp"
#include "barcode_reader.hpp"
#include "paper.hpp"
#include "render/image.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"

using mb::Json;

namespace {

TEST(VirtualPrinter, TheSampleReceiptComesOutReadableWithItsBarcode) {
    auto s = mb::sample_payload();
    Json bill = mb::DEFAULT_BILL_SETTINGS();
    bill["show_barcode"] = true;
    const std::string bytes =
        mb::customer_receipt_bytes(s.order, s.items, s.vendor, bill, std::nullopt, 48, std::nullopt, true);
    vp::Printer printer(576);
    const vp::PrintedJob job = printer.print(bytes);
    EXPECT_EQ(job.paper.width, 576);

    // Through PNG and back, as a person would open the file.
    const mb::GrayImage png = mb::to_gray_over_white(mb::decode_image(vp::png_of(job.paper)));
    ASSERT_EQ(png.width, 576);
    EXPECT_EQ(mbtest::decode_barcode(png), "AB12CD");

    // At double width 25 letters are wider than the paper: the last one goes on, as printers do.
    EXPECT_NE(job.dump.find("Mealbrook Demo Restauran\nt\n"), std::string::npos) << job.dump;
    EXPECT_NE(job.dump.find(mb::kv("2 x Jollof Rice", "NGN 7,000.00", 48) + "\n"), std::string::npos) << job.dump;
    EXPECT_NE(job.dump.find("[image"), std::string::npos);
    // The drawer pulse comes after the cut.
    const auto cut = job.dump.find("[cut]"), kick = job.dump.find("[drawer kick: pin 2, on 50 ms, off 500 ms]");
    ASSERT_NE(cut, std::string::npos);
    ASSERT_NE(kick, std::string::npos);
    EXPECT_LT(cut, kick);
}

TEST(VirtualPrinter, StylesAndCodePagesShowAsOnPaper) {
    vp::Printer printer(384);
    // Centred double-size bold "AB", then a WPC1252 "é" and a CP437 "é" on one line each.
    const std::string job = std::string("\x1b@\x1b" "a\x01\x1b" "E\x01\x1d!\x11" "AB\n", 14) +
                            std::string("\x1b" "a\x00\x1d!\x00\x1bt\x10\xe9\n\x1bt\x00\x82\n", 16);
    const vp::PrintedJob out = printer.print(job);
    EXPECT_EQ(out.paper.width, 384);
    EXPECT_EQ(out.dump, "AB\né\né\n");
    // "AB" at double width takes 48 dots and sits in the middle: nothing black near the edges.
    auto black_in = [&](int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (out.paper.at(x, y) < 128) return true;
        return false;
    };
    EXPECT_FALSE(black_in(0, 150, 16, 64));
    EXPECT_TRUE(black_in(168, 216, 16, 64));
    EXPECT_FALSE(black_in(234, 384, 16, 64));
}

TEST(VirtualPrinter, UnknownCommandsAreReportedNotDropped) {
    vp::Printer printer(576);
    const std::string job("\x1b@\x1b" "Zab\n\x1d" "Hx\x07\n", 11);
    const vp::PrintedJob out = printer.print(job);
    EXPECT_NE(out.dump.find("[unknown command ESC 0x5A]"), std::string::npos) << out.dump;
    EXPECT_NE(out.dump.find("[unknown command GS 0x48]"), std::string::npos) << out.dump;
    EXPECT_NE(out.dump.find("[unknown control byte 0x07]"), std::string::npos) << out.dump;
    EXPECT_NE(printer.print("\x1d" "v0").dump.find("[truncated command"), std::string::npos);
}

}  // namespace
