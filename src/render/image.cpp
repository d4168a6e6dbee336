/*
 * Turns encoded image bytes into grayscale pixels at the size a logo is printed. prepare_logo runs
 * the whole chain: decode_image yields RGBA, to_gray_over_white flattens it, and resize_lanczos
 * scales the result one axis at a time through resample_axis. Input that cannot be decoded or
 * resized is reported as ImageError. The stb_image decoder is compiled in here as static
 * functions, without its file-reading calls.
 */
#include "render/image.hpp"

#include <algorithm>
#include <cmath>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace mb {

namespace {

// Anything larger is not a logo, and decoding it could exhaust memory.
constexpr long long kMaxPixels = 40'000'000;

double sinc(double x) {
    // The limit at zero is 1; dividing would give 0/0, a NaN that spoils the whole weighted sum.
    if (x == 0.0) return 1.0;
    x *= M_PI;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Resamples one axis of interleaved 8-bit samples.
std::vector<std::uint8_t> resample_axis(const std::vector<std::uint8_t>& src, int w, int h, int channels, int new_len,
                                        bool horizontal) {
    const int old_len = horizontal ? w : h;
    const int other = horizontal ? h : w;
    const double scale = static_cast<double>(old_len) / new_len;
    // When shrinking, the kernel is stretched by the scale so that no source sample is skipped;
    // when enlarging it keeps its normal reach. Going from 480 to 240 gives scale 2 and a reach of
    // 6 samples to each side.
    const double support = 3.0 * std::max(scale, 1.0);
    const double filter_scale = std::max(scale, 1.0);
    const int out_w = horizontal ? new_len : w;
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(out_w) * (horizontal ? h : new_len) * channels);
    std::vector<double> weights;
    for (int i = 0; i < new_len; ++i) {
        // Samples are placed at their centres. With scale 2, output 0 is centred on 1.0, halfway
        // between source samples 0 and 1 at 0.5 and 1.5.
        const double center = (i + 0.5) * scale;
        // Near an edge the window is clipped and loses weights; dividing by total further down
        // makes up for that, so borders do not darken.
        const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
        const int hi = std::min(old_len, static_cast<int>(std::ceil(center + support)));
        weights.assign(static_cast<std::size_t>(hi - lo), 0.0);
        double total = 0;
        for (int j = lo; j < hi; ++j) {
            double wgt = lanczos3((j + 0.5 - center) / filter_scale);
            weights[j - lo] = wgt;
            total += wgt;
        }
        if (total == 0) total = 1;
        for (int o = 0; o < other; ++o) {
            for (int c = 0; c < channels; ++c) {
                double acc = 0;
                for (int j = lo; j < hi; ++j) {
                    const int x = horizontal ? j : o;
                    const int y = horizontal ? o : j;
                    acc += weights[j - lo] * src[(static_cast<std::size_t>(y) * w + x) * channels + c];
                }
                const int x = horizontal ? i : o;
                const int y = horizontal ? o : i;
                // The kernel has negative lobes, so a sharp edge can give a sum below 0 or above
                // 255. Without the clamp the cast would wrap to the opposite shade.
                dst[(static_cast<std::size_t>(y) * out_w + x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(acc / total), 0L, 255L));
            }
        }
    }
    return dst;
}

std::vector<std::uint8_t> resize_channels(const std::vector<std::uint8_t>& px, int w, int h, int channels, int nw,
                                          int nh) {
    // Checked up front because resample_axis divides by the new length.
    if (w <= 0 || h <= 0 || nw <= 0 || nh <= 0) throw ImageError("cannot resize an empty image");
    auto tmp = resample_axis(px, w, h, channels, nw, true);
    // The first pass has already changed the width, so this one must be told nw, not w, to find
    // its rows.
    return resample_axis(tmp, nw, h, channels, nh, false);
}

}  // namespace

RgbaImage decode_image(std::string_view bytes) {
    if (bytes.empty()) throw ImageError("no image data");
    // stb_image takes the length as an int.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw ImageError("image data too large");
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    // Reads the dimensions only, so the pixel limit applies before memory for the decoded image is
    // allocated.
    if (!stbi_info_from_memory(data, len, &w, &h, &comp))
        throw ImageError(std::string("cannot identify image: ") + stbi_failure_reason());
    // The product is taken in long long because two large int sides could overflow.
    if (static_cast<long long>(w) * h > kMaxPixels) throw ImageError("image too large");
    // The final 4 forces RGBA output; comp still reports the channels in the file, so it must not
    // be used to size the buffer.
    stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
    if (!px) throw ImageError(std::string("cannot decode image: ") + stbi_failure_reason());
    RgbaImage img{w, h, std::vector<std::uint8_t>(px, px + static_cast<std::size_t>(w) * h * 4)};
    stbi_image_free(px);
    return img;
}

GrayImage to_gray_over_white(const RgbaImage& img) {
    GrayImage out(img.width, img.height);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        const std::uint8_t* p = &img.pixels[i * 4];
        const double a = p[3] / 255.0;
        // A fully transparent pixel becomes 255 whatever its colour. Black at alpha 51 has a = 0.2
        // and gives 0 * 0.2 + 255 * 0.8 = 204.
        auto over = [&](int c) { return c * a + 255.0 * (1.0 - a); };
        const double l = over(p[0]) * 0.299 + over(p[1]) * 0.587 + over(p[2]) * 0.114;
        out.pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(l), 0L, 255L));
    }
    return out;
}

GrayImage resize_lanczos(const GrayImage& img, int new_width, int new_height) {
    GrayImage out;
    out.width = new_width;
    out.height = new_height;
    out.pixels = resize_channels(img.pixels, img.width, img.height, 1, new_width, new_height);
    return out;
}

RgbaImage resize_lanczos(const RgbaImage& img, int new_width, int new_height) {
    return {new_width, new_height, resize_channels(img.pixels, img.width, img.height, 4, new_width, new_height)};
}

GrayImage prepare_logo(std::string_view encoded_bytes) {
    GrayImage gray = to_gray_over_white(decode_image(encoded_bytes));
    // A logo is a logo: at most as tall as the paper's logo is wide. A strip far taller than wide would
    // print metres of paper, so it is refused rather than shrunk to a sliver.
    if (static_cast<long long>(gray.height) > static_cast<long long>(gray.width) * kMaxLogoAspect)
        throw ImageError("the image is " + std::to_string(gray.width) + " × " + std::to_string(gray.height) +
                         " pixels; a logo may be at most " + std::to_string(kMaxLogoAspect) +
                         " times taller than wide");
    // Multiplying before dividing keeps the ratio: 600 x 200 gives 200 * 240 / 600 = 80. A 300 x
    // 600 image gives 480, over the limit, so the branch below makes it 120 x 240.
    const long long h = static_cast<long long>(gray.height) * kLogoWidth / gray.width;
    if (h > kMaxLogoHeight) {
        const int w = std::max(1, static_cast<int>(static_cast<long long>(gray.width) * kMaxLogoHeight / gray.height));
        return resize_lanczos(gray, w, kMaxLogoHeight);
    }
    // A very flat logo is stretched to 40 rows: 1200 x 100 would otherwise get 20.
    return resize_lanczos(gray, kLogoWidth, std::max(40, static_cast<int>(h)));
}

}  // namespace mb
