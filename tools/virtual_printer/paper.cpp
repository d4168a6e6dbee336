/*
 * Turns a stream of ESC/POS bytes into a gray picture of the paper and a text dump of the same
 * job. One loop walks the bytes: printable ones gather as styled cells in a line buffer, and
 * commands change the style, draw, or leave a mark in the dump. Flushing the buffer lays the cells
 * out at the bottom of a strip of paper that grows downwards, so cuts and images flush first to
 * stay in order with the text. Glyphs come from two font faces whose caches outlive the job and
 * are filled without a lock, so calls on one Printer must not overlap.
 */
#include "paper.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <stb/stb_image_write.h>
#include <stb/stb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "core/utf8.hpp"

namespace vp {

namespace {
#include "code_pages.inc"

constexpr int CELL_W = 12, CELL_H = 24;  // font A of 80 mm printers: 48 columns on 576 dots
// 5 m of paper at 8 dots a millimetre: a job longer than that is cut, as a roll would run out.
constexpr int MAX_ROWS = 5000 * 8;

// Parameter bytes of commands that are understood but not drawn, so they never print as text.
int esc_params(unsigned char cmd) {
    // A result of -1 means the command is not known, which differs from 0, known and without
    // parameters. The count leaves out ESC and the command byte, so the caller adds 2.
    switch (cmd) {
        case '!': case '-': case 'M': case 'G': case ' ': case '3': case 'J': case 'R': case '{': case 'V': case 'r':
        case 'U': case 'c':
            return cmd == 'c' ? 2 : 1;
        case '2': case '<':
            return 0;
        default:
            return -1;
    }
}
int gs_params(unsigned char cmd) {
    // Same contract as esc_params. GS !, GS V, GS v 0 and GS ( are absent because print tests for
    // them before it asks here.
    switch (cmd) {
        case 'B': case 'H': case 'h': case 'w': case 'f': case 'a': case 'b':
            return 1;
        case 'L': case 'W': case 'P':
            return 2;
        default:
            return -1;
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read font " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One font file and the glyphs rendered from it so far. stb_truetype keeps a pointer into `data`
// instead of a copy, so the bytes must stay put as long as `info` is used; a copied Face would
// still point into the original's buffer.
struct Face {
    std::string data;
    stbtt_fontinfo info{};
    float scale = 0;
    int baseline = 0;
    std::map<char32_t, std::vector<std::uint8_t>> cache;  // CELL_W x CELL_H coverage

    explicit Face(const std::string& path) : data(read_file(path)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        if (!stbtt_InitFont(&info, bytes, stbtt_GetFontOffsetForIndex(bytes, 0)))
            throw std::runtime_error("not a font: " + path);
        // Ascent to descent spans 20 of the cell's 24 rows. The 2 added to the baseline below
        // shares the spare rows between top and bottom.
        scale = stbtt_ScaleForPixelHeight(&info, 20.0f);
        int ascent = 0, descent = 0, gap = 0;
        stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
        baseline = 2 + static_cast<int>(ascent * scale);
    }

    // Renders a character on first use and returns the stored cell afterwards. The reference stays
    // good while other glyphs are added, since inserting into a std::map moves no existing entry
    // and nothing here erases one.
    const std::vector<std::uint8_t>& glyph(char32_t c) {
        auto it = cache.find(c);
        if (it != cache.end()) return it->second;
        std::vector<std::uint8_t> cell(CELL_W * CELL_H, 0);
        int x0, y0, x1, y1;
        stbtt_GetCodepointBitmapBox(&info, static_cast<int>(c), scale, scale, &x0, &y0, &x1, &y1);
        const int w = x1 - x0, h = y1 - y0;
        // A character without ink, such as a space, has an empty box; its blank cell is cached
        // like any other.
        if (w > 0 && h > 0) {
            std::vector<unsigned char> bmp(static_cast<std::size_t>(w * h));
            stbtt_MakeCodepointBitmap(&info, bmp.data(), w, h, w, scale, scale, static_cast<int>(c));
            int adv = 0, lsb = 0;
            stbtt_GetCodepointHMetrics(&info, static_cast<int>(c), &adv, &lsb);
            // Centres the advance width in the cell, then shifts by the bitmap's own offset: an
            // advance of 10 pixels leaves (12 - 10) / 2 = 1 on the left, plus x0. y0 is counted
            // from the baseline and is negative above it.
            const int left = (CELL_W - static_cast<int>(adv * scale)) / 2 + x0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int cx = left + x, cy = baseline + y0 + y;
                    // Ink that falls outside the cell is dropped, which also keeps the index below
                    // within the vector.
                    if (cx >= 0 && cx < CELL_W && cy >= 0 && cy < CELL_H)
                        cell[cy * CELL_W + cx] = std::max(cell[cy * CELL_W + cx], bmp[y * w + x]);
                }
        }
        return cache.emplace(c, std::move(cell)).first->second;
    }
};

// A character with the style in force when it arrived, so a style command in the middle of a line
// affects just what follows it.
struct Cell {
    char32_t c;
    bool bold;
    int wmag, hmag;
};

}  // namespace

// Kept out of the header so that its users need no stb types. Either font failing to load throws
// out of the Printer constructor.
struct Printer::Fonts {
    Face regular, bold;
    explicit Fonts(const std::string& dir) : regular(dir + "/DejaVuSansMono.ttf"), bold(dir + "/DejaVuSansMono-Bold.ttf") {}
};

Printer::Printer(int dots, std::string font_dir) : dots_(dots), fonts_(std::make_unique<Fonts>(font_dir)) {}
// Defined here because unique_ptr needs the complete Fonts type to delete it.
Printer::~Printer() = default;

namespace {

// The paper as it comes out: rows are added as lines print.
struct Paper {
    int width;
    // Row by row, one byte a dot, 0 black to 255 white; its size stays width * height.
    std::vector<std::uint8_t> px;
    int height = 0;
    bool full = false;  // the job went past MAX_ROWS: nothing more is drawn
    // Adds `rows` of paper; false (and nothing added) when that would pass the limit.
    bool grow(int rows) {
        // The refusal sticks: once one request has been too tall, a shorter one that would still
        // fit is refused too, so nothing later in the job lands after a gap.
        if (full || static_cast<long long>(height) + rows > MAX_ROWS) {
            full = true;
            return false;
        }
        px.resize(static_cast<std::size_t>(width) * (height + rows), 255);
        height += rows;
        return true;
    }
    // Does no bounds check; callers clip x to the width and draw just in rows that grow has
    // granted.
    std::uint8_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * width + x]; }
};

std::string hex(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

}  // namespace

// Style, alignment and code page start afresh with each call, so nothing but cached glyphs carries
// over from one job to the next.
PrintedJob Printer::print(std::string_view s) {
    Paper paper{dots_, {}};
    // A margin above the first line. With the 16 rows added at the end, an empty job gives 32
    // blank rows.
    paper.grow(16);
    std::string dump;
    std::vector<Cell> line;
    int align = 0, wmag = 1, hmag = 1, codepage = 0;
    bool bold = false;

    // Applied as a byte arrives, so a later change of code page leaves characters already in the
    // line alone. Any page but 16 reads the CP437 table, whose index 0 is byte 0x80.
    auto to_unicode = [&](unsigned char b) -> char32_t {
        if (b < 0x80) return b;
        return codepage == 16 ? kCp1252High[b - 0x80] : kCp437High[b - 0x80];
    };
    // Prints the buffered line. With an empty buffer it does nothing, unless `feed_if_empty` asks
    // for a blank line, which is what separates a line feed from a command that just needs pending
    // text out first. When the paper has run out, the line is dropped from picture and dump alike.
    auto flush = [&](bool feed_if_empty) {
        if (line.empty() && !feed_if_empty) return;
        // The size now in force sets the least height, so a blank line at double height feeds 48
        // rows.
        int total = 0, tall = CELL_H * hmag;
        for (const Cell& c : line) total += CELL_W * c.wmag, tall = std::max(tall, CELL_H * c.hmag);
        // Ten plain cells are 120 dots: on 576 they start at 228 when centred and at 456 when set
        // to the right.
        int x = align == 1 ? (paper.width - total) / 2 : align == 2 ? paper.width - total : 0;
        x = std::max(0, x);
        const int top = paper.height;
        if (!paper.grow(tall)) {
            line.clear();
            return;
        }
        std::string text;
        for (const Cell& c : line) {
            mb::utf8::append(text, c.c);
            const auto& g = (c.bold ? fonts_->bold : fonts_->regular).glyph(c.c);
            for (int y = 0; y < CELL_H * c.hmag; ++y)
                for (int gx = 0; gx < CELL_W * c.wmag; ++gx) {
                    // Cells of mixed height share their bottom edge: a 24-row cell in a 72-row
                    // line starts 48 rows down.
                    const int px = x + gx, py = top + tall - CELL_H * c.hmag + y;
                    if (px >= paper.width) break;
                    // Integer division repeats each glyph pixel wmag times across and hmag times
                    // down.
                    const std::uint8_t cover = g[(y / c.hmag) * CELL_W + gx / c.wmag];
                    // Full coverage gives 0, black; taking the minimum means ink can darken a dot
                    // but not lighten it.
                    if (cover > 0) paper.at(px, py) = std::min<int>(paper.at(px, py), 255 - cover);
                }
            x += CELL_W * c.wmag;
        }
        dump += text + "\n";
        line.clear();
    };
    auto mark = [&](const std::string& m) { dump += "[" + m + "]\n"; };

    bool in_image = false;  // bands of one image follow each other: one mark per image
    std::size_t i = 0;
    // Gives 0 past the end, so a byte may be looked at before `need` has confirmed it is there, as
    // the test for GS v 0 does.
    auto u8 = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    // `n` counts from `i`, command bytes included. When too few are left it marks the dump and
    // moves `i` to the end; the caller must then break, and text already buffered is still printed
    // after the loop.
    auto need = [&](std::size_t n) {
        if (i + n > s.size()) {
            mark("truncated command at byte " + std::to_string(i));
            i = s.size();
            return false;
        }
        return true;
    };
    while (i < s.size()) {
        if (paper.full) {
            mark("job cut: longer than 5 m");
            break;
        }
        const unsigned char b = u8(i);
        // The flag lasts for one step: anything between two bands, even a line feed, makes the
        // next band count as a new image.
        const bool after_image = in_image;
        in_image = false;
        if (b == 0x0A) {
            flush(true);
            ++i;
        } else if (b == 0x0D) {
            // Ignored, so CR LF feeds one line and not two.
            ++i;
        } else if (b == 0x1B) {
            if (!need(2)) break;
            const char cmd = s[i + 1];
            if (cmd == '@') {
                // Resets the style but leaves the buffered line as it is, neither printed nor
                // thrown away.
                align = 0, wmag = hmag = 1, bold = false, codepage = 0;
                i += 2;
            } else if (cmd == 't' || cmd == 'a' || cmd == 'E' || cmd == 'd') {
                if (!need(3)) break;
                const unsigned char n = u8(i + 2);
                if (cmd == 't') codepage = n;
                if (cmd == 't' && n != 0 && n != 16) mark("code page " + std::to_string(n) + " shown as CP437");
                // The value may come as a number or as its ASCII digit; others mean left.
                if (cmd == 'a') align = (n == 1 || n == '1') ? 1 : (n == 2 || n == '2') ? 2 : 0;
                if (cmd == 'E') bold = n & 1;
                if (cmd == 'd') {
                    // Pending text goes out first and the n blank lines come after it, so "abc"
                    // with n = 3 takes four lines.
                    flush(false);
                    for (int k = 0; k < n && !paper.full; ++k) flush(true);
                }
                i += 3;
            } else if (cmd == 'p') {
                if (!need(5)) break;
                // The low bit picks the pin, and the times come in units of 2 ms: a byte of 25 is
                // 50 ms.
                mark("drawer kick: pin " + std::to_string(u8(i + 2) & 1 ? 5 : 2) + ", on " +
                     std::to_string(u8(i + 3) * 2) + " ms, off " + std::to_string(u8(i + 4) * 2) + " ms");
                i += 5;
            } else if (const int n = esc_params(static_cast<unsigned char>(cmd)); n >= 0) {
                if (!need(2 + static_cast<std::size_t>(n))) break;
                mark("not drawn: ESC " + hex(static_cast<unsigned char>(cmd)));
                i += 2 + static_cast<std::size_t>(n);
            } else {
                // The length of an unknown command can't be told, so two bytes are skipped and
                // whatever follows is read as ordinary input.
                mark("unknown command ESC " + hex(static_cast<unsigned char>(cmd)));
                i += 2;
            }
        } else if (b == 0x1C) {
            if (!need(2)) break;
            if (s[i + 1] != '.') mark("unknown command FS " + hex(u8(i + 1)));
            i += 2;
        } else if (b == 0x1D) {
            if (!need(2)) break;
            const char cmd = s[i + 1];
            if (cmd == '!') {
                if (!need(3)) break;
                // Bits 4 to 6 hold the width and bits 0 to 2 the height, both less one: 0x21 is
                // three wide and two high.
                wmag = std::clamp(((u8(i + 2) >> 4) & 7) + 1, 1, 8);
                hmag = std::clamp((u8(i + 2) & 7) + 1, 1, 8);
                i += 3;
            } else if (cmd == 'V') {
                if (!need(3)) break;
                const unsigned char m = u8(i + 2);
                // Forms 65 and 66 carry one more byte, which has to be consumed here or it would
                // be read as input; its value adds no paper.
                const std::size_t len = (m == 65 || m == 66) ? 4 : 3;
                if (!need(len)) break;  // a cut whose feed never came is no cut
                i += len;
                flush(false);
                // Taken before the paper grows, so the dashes, 8 dots on and 8 off, run through
                // the middle of the 12 new rows.
                const int y = paper.height + 6;
                if (!paper.grow(12)) break;
                for (int x = 0; x < paper.width; ++x)
                    if ((x / 8) % 2 == 0) paper.at(x, y) = 128;
                mark("cut");
            } else if (cmd == 'v' && u8(i + 2) == '0') {
                if (!need(8)) break;
                // Modes 1-3 double the width, the height or both.
                const int mode = u8(i + 3) & 3;
                const int sx = (mode & 1) ? 2 : 1, sy = (mode & 2) ? 2 : 1;
                // Both sizes are low byte first, and the width counts bytes of 8 dots: 48 0 is 384
                // dots.
                const int bytes_w = u8(i + 4) | (u8(i + 5) << 8), rows = u8(i + 6) | (u8(i + 7) << 8);
                i += 8;
                // Checked before anything is drawn, so an image cut short leaves no part of
                // itself. The product is taken as size_t because 65535 * 65535 does not fit an
                // int.
                if (!need(static_cast<std::size_t>(bytes_w) * rows)) break;
                flush(false);
                const int w = bytes_w * 8;
                int x0 = align == 1 ? (paper.width - w * sx) / 2 : align == 2 ? paper.width - w * sx : 0;
                x0 = std::max(0, x0);
                const int top = paper.height;
                if (!paper.grow(rows * sy)) break;
                // Dividing by sx and sy maps a paper dot back to its source dot, with the highest
                // bit leftmost: at single width, x = 10 is byte 1, mask 0x20. Dots past the right
                // edge are not drawn.
                for (int y = 0; y < rows * sy; ++y)
                    for (int x = 0; x < w * sx && x0 + x < paper.width; ++x)
                        if (u8(i + static_cast<std::size_t>(y / sy) * bytes_w + (x / sx) / 8) & (0x80 >> ((x / sx) % 8)))
                            paper.at(x0 + x, top + y) = 0;
                i += static_cast<std::size_t>(bytes_w) * rows;
                if (!after_image)
                    mark("image " + std::to_string(w) + " dots wide" +
                         (mode ? std::string(mode == 1 ? ", double width" : mode == 2 ? ", double height" : ", double size")
                               : std::string()));
                in_image = true;
            } else if (cmd == '(') {
                // GS ( k / GS ( L and the like: pL pH then that many bytes.
                if (!need(5)) break;
                // Low byte first. The whole block is skipped by its length, so its data can't
                // print as text.
                const std::size_t len = u8(i + 3) | (u8(i + 4) << 8);
                if (!need(5 + len)) break;
                mark("not drawn: GS ( " + std::string(1, s[i + 2]));
                i += 5 + len;
            } else if (const int n = gs_params(static_cast<unsigned char>(cmd)); n >= 0) {
                if (!need(2 + static_cast<std::size_t>(n))) break;
                mark("not drawn: GS " + hex(static_cast<unsigned char>(cmd)));
                i += 2 + static_cast<std::size_t>(n);
            } else {
                mark("unknown command GS " + hex(static_cast<unsigned char>(cmd)));
                i += 2;
            }
        } else if (b < 0x20 || b == 0x7F) {
            mark("unknown control byte " + hex(b));
            ++i;
        } else {
            // Text beyond the paper's edge goes on to the next line, as on the real thing.
            int used = 0;
            for (const Cell& c : line) used += CELL_W * c.wmag;
            // 48 plain cells fill 576 dots exactly, and the 49th flushes them first. On an empty
            // line this does nothing, so a cell wider than the paper is still taken.
            if (used + CELL_W * wmag > paper.width) flush(false);
            line.push_back({to_unicode(b), bold, wmag, hmag});
            ++i;
        }
    }
    // Text without a closing line feed is printed too.
    flush(false);
    // The loop marks a cut when it comes round again; a job whose last step filled the paper
    // leaves before that and gets its mark here.
    if (paper.full && dump.find("[job cut: longer than 5 m]") == std::string::npos) mark("job cut: longer than 5 m");
    // Goes past `grow` on purpose, since that would refuse the margin once the paper is full. The
    // height must follow by hand.
    paper.px.resize(static_cast<std::size_t>(paper.width) * (paper.height + 16), 255);  // the margin after the last line
    paper.height += 16;
    PrintedJob job;
    job.paper = mb::GrayImage(paper.width, paper.height, 255);
    job.paper.pixels = std::move(paper.px);
    job.dump = std::move(dump);
    return job;
}

std::string png_of(const mb::GrayImage& img) {
    std::string out;
    // The encoder hands its bytes to the callback, which appends them to `out`. One channel, with
    // rows `width` bytes apart, so the pixels must be packed without padding.
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &out, img.width, img.height, 1, img.pixels.data(), img.width);
    return out;
}

}  // namespace vp
