/*
 * Holds a grayscale raster in one row-major vector, where pixel (x, y) sits at y * width + x.
 */
#pragma once
#include <cstdint>
#include <vector>

namespace mb {

// 8-bit grayscale image, rows top to bottom; 0 is black, 255 white.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    GrayImage() = default;
    GrayImage(int w, int h, std::uint8_t fill = 255)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}
    // There is no bounds check: callers keep x below width and y below height.
    std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    std::uint8_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool empty() const { return width <= 0 || height <= 0; }
};

}  // namespace mb
