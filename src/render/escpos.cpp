#include "render/escpos.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/utf8.hpp"
#include "render/layout.hpp"
#include "render/text_drawer.hpp"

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

bool code_page_shows(std::string_view utf8) {
    for (char32_t cp : utf8::decode(utf8)) {
        if (cp < 0x80) continue;  // control bytes print as "?" whichever way: no reason to draw them
        if (lookup(std::begin(kCp1252), std::end(kCp1252), cp) < 0) return false;
    }
    return true;
}

void EscPosWriter::cut_line(const std::string& t, int columns) {
    text(one_line(utf8::take_columns(t, static_cast<std::size_t>(std::max(columns, 0)))) + "\n");
}

void EscPosWriter::row(const std::string& left, const std::string& right, int width, int cut) {
    text(one_line(kv(cut > 0 ? utf8::take_columns(left, static_cast<std::size_t>(cut)) : left, right, width)) + "\n");
}

std::string drawer_kick_pulse() { return {ESC, 'p', 0, 25, static_cast<char>(250)}; }

BufferWriter::BufferWriter(TextAsImage mode, int width_chars)
    : mode_(mode), paper_dots_(std::max(width_chars, 1) * DOTS_PER_COLUMN) {
    // Reset, leave Kanji mode (clones print Chinese otherwise), code page WPC1252.
    out_ += {ESC, '@', FS, '.', ESC, 't', 16};
}

void BufferWriter::style(const Style& s) {
    if (s.align) out_ += {ESC, 'a', static_cast<char>(*s.align == Align::center ? 1 : 0)};
    if (s.bold) {
        bold_ = *s.bold;
        out_ += {ESC, 'E', static_cast<char>(bold_ ? 1 : 0)};
    }
    if (s.width || s.height) {
        if (s.width) width_ = clamp_mag(*s.width);
        if (s.height) height_ = clamp_mag(*s.height);
        out_ += {GS, '!', static_cast<char>(((width_ - 1) << 4) | (height_ - 1))};
    }
}

// What a drawn line shows of control characters: what the code page shows of them ("?", a tab as a blank),
// so a line reads the same whichever way it is printed.
std::string BufferWriter::drawable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : utf8::decode(text)) {
        if (c == U'\t')
            out += ' ';
        else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            out += '?';
        else
            utf8::append(out, c);
    }
    return out;
}

bool BufferWriter::drawn(std::string_view text) const {
    if (mode_ == TextAsImage::never) return false;
    if (mode_ == TextAsImage::always) return !text.empty();
    return !code_page_shows(text);
}

void BufferWriter::text(std::string_view utf8) {
    if (mode_ == TextAsImage::never) {
        out_ += to_cp1252(utf8);
        return;
    }
    while (!utf8.empty()) {
        const std::size_t end = utf8.find('\n');
        const std::string_view line = utf8.substr(0, end);
        if (drawn(line)) {
            draw_line(line);  // an image band ends its own line
        } else {
            out_ += to_cp1252(line);
            if (end != std::string_view::npos) out_ += '\n';
        }
        if (end == std::string_view::npos) break;
        utf8.remove_prefix(end + 1);
    }
}

// Drawn lines wrap at a blank where they can, as the printer wraps its own text at the paper's edge.
void BufferWriter::draw_line(std::string_view line) {
    TextDrawer& fonts = TextDrawer::shared();
    const TextLook look{bold_, width_, height_};
    for (const std::string& part : fonts.wrap(drawable(line), paper_dots_, look)) draw_alone(part, look);
}

// A band as wide as its text: ESC a places it, left or centred, as it places text.
void BufferWriter::draw_alone(const std::string& text, const TextLook& look) {
    TextDrawer& fonts = TextDrawer::shared();
    image(fonts.draw({{text, 0}}, std::clamp(fonts.measure(text, look), 1, paper_dots_), look));
}

void BufferWriter::cut_line(const std::string& t, int columns) {
    const std::string line = one_line(t);
    if (!drawn(line)) {
        out_ += to_cp1252(utf8::take_cells(line, static_cast<std::size_t>(std::max(columns, 0)))) + "\n";
        return;
    }
    TextDrawer& fonts = TextDrawer::shared();
    const TextLook look{bold_, width_, height_};
    const int limit = std::min(paper_dots_, std::max(columns, 0) * DOTS_PER_COLUMN * width_);
    draw_alone(fonts.fit(drawable(line), limit, look), look);
}

void BufferWriter::row(const std::string& left_text, const std::string& right_text, int width, int cut) {
    std::string left = one_line(left_text);
    const std::string right = one_line(right_text);
    if (!drawn(left + right)) {
        // The printer's own columns: one cell per character, whatever the character.
        if (cut > 0) left = utf8::take_cells(left, static_cast<std::size_t>(cut));
        const int used = static_cast<int>(utf8::cells(left) + utf8::cells(right));
        out_ += to_cp1252(left + std::string(static_cast<std::size_t>(std::max(1, width - used)), ' ') + right) + "\n";
        return;
    }
    left = drawable(left);
    const std::string shown_right = drawable(right);
    TextDrawer& fonts = TextDrawer::shared();
    const TextLook look{bold_, width_, height_};
    const int dots = std::min(paper_dots_, std::max(width, 1) * DOTS_PER_COLUMN * width_);
    const int blank = DOTS_PER_COLUMN * width_;
    const int right_dots = fonts.measure(shown_right, look);
    if (cut > 0) left = fonts.fit(left, std::min(cut * blank, dots - right_dots - blank), look);
    if (fonts.measure(left, look) + blank + right_dots <= dots) {
        image(fonts.draw({{left, 0}, {shown_right, dots - right_dots}}, dots, look));
        return;
    }
    // Too long for one line: the left part wraps, and the right one follows on lines of its own, each
    // ending at the edge; nothing is cut.
    if (!left.empty()) draw_line(left);
    for (std::string part : fonts.wrap(shown_right, dots, look)) {
        // The blank a line was broken at does not push the text off the edge.
        while (part.size() > 1 && part.back() == ' ') part.pop_back();
        image(fonts.draw({{part, dots - std::min(dots, fonts.measure(part, look))}}, dots, look));
    }
}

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
