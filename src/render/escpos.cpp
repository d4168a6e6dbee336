#include "render/escpos.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/utf8.hpp"

namespace mb {

namespace {
#include "render/cp1252_table.inc"

constexpr char ESC = 0x1B, GS = 0x1D, FS = 0x1C;
constexpr int kMaxBandRows = 256;

int lookup(const std::pair<char32_t, unsigned char>* b, const std::pair<char32_t, unsigned char>* e, char32_t cp) {
    auto it = std::lower_bound(b, e, cp, [](const auto& p, char32_t v) { return p.first < v; });
    return (it != e && it->first == cp) ? it->second : -1;
}

int clamp_mag(int v) { return std::clamp(v, 1, 8); }
}  // namespace

std::string to_cp1252(std::string_view utf8) {
    std::string out;
    for (char32_t cp : utf8::decode(utf8)) {
        if (cp < 0x80) {
            // Names come from the backend: a control byte in one must never become a printer command
            // (ESC p opens the cash drawer, GS V cuts).
            if (cp == '\t') out.push_back(' ');
            else if ((cp < 0x20 && cp != '\n') || cp == 0x7F) out.push_back('?');
            else out.push_back(static_cast<char>(cp));
            continue;
        }
        if (utf8::is_combining(cp)) continue;  // marks of decomposed text; the base letter stands alone
        int b = lookup(std::begin(kCp1252), std::end(kCp1252), cp);
        if (b < 0) b = lookup(std::begin(kBaseLetter), std::end(kBaseLetter), cp);
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
    }
    return out;
}

std::string drawer_kick_pulse() { return {ESC, 'p', 0, 25, static_cast<char>(250)}; }

BufferWriter::BufferWriter() {
    // Reset, leave Kanji mode (clones print Chinese otherwise), code page WPC1252.
    out_ += {ESC, '@', FS, '.', ESC, 't', 16};
}

void BufferWriter::style(const Style& s) {
    if (s.align) out_ += {ESC, 'a', static_cast<char>(*s.align == Align::center ? 1 : 0)};
    if (s.bold) out_ += {ESC, 'E', static_cast<char>(*s.bold ? 1 : 0)};
    if (s.width || s.height) {
        if (s.width) width_ = clamp_mag(*s.width);
        if (s.height) height_ = clamp_mag(*s.height);
        out_ += {GS, '!', static_cast<char>(((width_ - 1) << 4) | (height_ - 1))};
    }
}

void BufferWriter::text(std::string_view utf8) { out_ += to_cp1252(utf8); }

void BufferWriter::image(const GrayImage& img) {
    if (img.empty() || img.pixels.size() != static_cast<std::size_t>(img.width) * img.height)
        throw std::invalid_argument("image has no pixels");
    const int row_bytes = (img.width + 7) / 8;
    if (row_bytes > 0xFFFF) throw std::invalid_argument("image too wide");
    for (int top = 0; top < img.height; top += kMaxBandRows) {
        const int rows = std::min(kMaxBandRows, img.height - top);
        out_ += {GS, 'v', '0', 0, static_cast<char>(row_bytes & 0xFF), static_cast<char>(row_bytes >> 8),
                 static_cast<char>(rows & 0xFF), static_cast<char>(rows >> 8)};
        for (int y = top; y < top + rows; ++y) {
            for (int bx = 0; bx < row_bytes; ++bx) {
                unsigned char byte = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    int x = bx * 8 + bit;
                    // Plain threshold: dithering would smear barcode edges. Padding stays white.
                    if (x < img.width && img.at(x, y) < 128) byte |= static_cast<unsigned char>(0x80 >> bit);
                }
                out_.push_back(static_cast<char>(byte));
            }
        }
    }
}

void BufferWriter::cut() {
    out_ += {ESC, 'd', 4, GS, 'V', 1};
}

}  // namespace mb
