/*
 * Checks how picture bytes become a logo fit for printing: decoded, laid over white, resized to
 * the allowed box, or refused with ImageError. The prepare_logo tests mostly feed it BMP bytes
 * that bmp() builds from a colour function, while the flattening and resizing steps are called
 * directly on small images.
 */
#include <gtest/gtest.h>

#include "bmp.hpp"
#include "render/image.hpp"

namespace {

using mbtest::bmp;

TEST(Logo, PreparedTo240WideWithMinimumHeight) {
    struct Case {
        // 1000x50 would come out 12 high at full width and is raised to 40; 200x2000 would be 2400
        // high, so 240 high leaves it 24 wide.
        int w, h, out_w, out_h;
    };
    // Taller than 240 dots at full width: scaled down to 240 high instead of printing on and on.
    for (const auto& c : std::vector<Case>{
             {480, 240, 240, 120}, {1000, 50, 240, 40}, {120, 120, 240, 240}, {100, 200, 120, 240}, {200, 2000, 24, 240}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto img = mb::prepare_logo(bmp(c.w, c.h, [](int x, int) {
            return x % 2 ? std::array<uint8_t, 3>{0, 0, 0} : std::array<uint8_t, 3>{255, 255, 255};
        }));
        EXPECT_EQ(img.width, c.out_w);
        EXPECT_EQ(img.height, c.out_h);
    }
}

TEST(Logo, AStripFarTallerThanWideIsNoLogo) {
    // 10x101 is just past the limit, while 200x2000 above is exactly ten times taller and passes.
    for (auto [w, h] : {std::pair{2, 2000}, std::pair{1, 20000}, std::pair{10, 101}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        try {
            mb::prepare_logo(bmp(w, h, [](int, int) { return std::array<uint8_t, 3>{0, 0, 0}; }));
            ADD_FAILURE() << "accepted";
        } catch (const mb::ImageError& e) {
            EXPECT_NE(std::string(e.what()).find("at most 10 times taller than wide"), std::string::npos) << e.what();
        }
    }
}

TEST(Logo, TransparentPartsTurnWhite) {
    // Two black pixels, the first with alpha 0 and the second opaque.
    mb::RgbaImage rgba{2, 1, {0, 0, 0, 0, 0, 0, 0, 255}};
    auto g = mb::to_gray_over_white(rgba);
    EXPECT_EQ(g.at(0, 0), 255);
    EXPECT_EQ(g.at(1, 0), 0);
}

TEST(Logo, LanczosKeepsFlatAreasFlatAndEdgesSharp) {
    mb::GrayImage img(100, 10, 255);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 50; ++x) img.at(x, y) = 0;
    auto half = mb::resize_lanczos(img, 50, 5);
    EXPECT_EQ(half.at(5, 2), 0);
    EXPECT_EQ(half.at(45, 2), 255);
    // Halving moves the edge to column 25, so column 20 lies close to it and must still be full
    // black.
    EXPECT_EQ(half.at(20, 2), 0);
}

TEST(Logo, DamagedBytesFail) {
    EXPECT_THROW(mb::prepare_logo("not an image"), mb::ImageError);
    EXPECT_THROW(mb::prepare_logo(""), mb::ImageError);
    std::string truncated = bmp(50, 50, [](int, int) { return std::array<uint8_t, 3>{1, 2, 3}; }).substr(0, 30);
    EXPECT_THROW(mb::prepare_logo(truncated), mb::ImageError);
}

}  // namespace
