#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "render/gray_image.hpp"

namespace mb {

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 8-bit RGBA pixels, rows top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel
};

// Decodes PNG, JPEG, GIF, BMP… from bytes. Throws ImageError.
RgbaImage decode_image(std::string_view bytes);

// Composites over white (transparent parts print as paper) and converts to luminance.
GrayImage to_gray_over_white(const RgbaImage& img);

// Lanczos (a = 3) resampling, separable, as image editors do it.
GrayImage resize_lanczos(const GrayImage& img, int new_width, int new_height);
RgbaImage resize_lanczos(const RgbaImage& img, int new_width, int new_height);

inline constexpr int kLogoWidth = 240;
inline constexpr int kMaxLogoHeight = 240;
inline constexpr int kMaxLogoAspect = 10;  // height over width, beyond which an image is no logo

// A logo ready for the receipt: grayscale, 240 dots wide and max(40, h*240/w) high; one that would be
// taller than 240 dots is scaled down to 240 high instead. Throws ImageError for an image more than
// ten times taller than wide.
GrayImage prepare_logo(std::string_view encoded_bytes);

}  // namespace mb
