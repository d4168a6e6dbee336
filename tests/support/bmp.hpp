#pragma once
// Tiny uncompressed 24-bit BMPs, so tests need no image encoder.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace mbtest {

// Each pixel's RGB from `px(x, y)`, y counted from the top.
inline std::string bmp(int w, int h, const std::function<std::array<std::uint8_t, 3>(int, int)>& px) {
    const int row = (w * 3 + 3) & ~3;
    const int size = 54 + row * h;
    std::string b(static_cast<std::size_t>(size), '\0');
    auto put32 = [&](int off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    b[0] = 'B', b[1] = 'M';
    put32(2, static_cast<std::uint32_t>(size));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(w));
    put32(22, static_cast<std::uint32_t>(h));
    b[26] = 1;
    b[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto c = px(x, h - 1 - y);
            const int off = 54 + y * row + x * 3;
            b[off] = static_cast<char>(c[2]), b[off + 1] = static_cast<char>(c[1]), b[off + 2] = static_cast<char>(c[0]);
        }
    return b;
}

// A black bar across the middle third, on white.
inline std::string bar_bmp(int w, int h) {
    return bmp(w, h, [h](int, int y) -> std::array<std::uint8_t, 3> {
        const std::uint8_t v = (y > h / 3 && y < 2 * h / 3) ? 0 : 255;
        return {v, v, v};
    });
}

}  // namespace mbtest
