/*
 * Turns a raw ESC/POS byte stream into a list of operations, then replays that list to get the
 * lines a reader would see on paper. The decoder walks the bytes with one index and gathers plain
 * bytes until a command interrupts them, so operations stay in stream order. The second stage
 * keeps the current alignment, weight and size while it goes through the operations and stamps
 * them on each line as it begins. A command cut short by the end of the input throws instead of
 * giving a partial result.
 */
#include "escpos_decoder.hpp"

#include <stdexcept>

#include "core/utf8.hpp"

namespace mbtest {

std::string cp1252_to_utf8(std::string_view bytes) {
    // Covers bytes 0x80 to 0x9F, where Windows-1252 departs from Latin-1: 0x80 becomes U+20AC.
    // Bytes outside that range equal their code point, and the five unassigned ones become U+FFFD.
    static const char32_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                      0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    for (unsigned char c : bytes) {
        char32_t cp = (c >= 0x80 && c < 0xA0) ? high[c - 0x80] : c;
        mb::utf8::append(out, cp);
    }
    return out;
}

namespace {
EscOp op_of(EscOp::Kind k, int a = 0, int b = 0) {
    EscOp op;
    op.kind = k;
    op.a = a;
    op.b = b;
    return op;
}
}  // namespace

std::vector<EscOp> decode_escpos(std::string_view s) {
    std::vector<EscOp> ops;
    std::size_t i = 0;
    // Checks n bytes counted from i, so i must still stand at the start of what is being measured.
    // Call it before reading, since u8 and s[] check nothing.
    auto need = [&](std::size_t n) {
        if (i + n > s.size()) throw std::runtime_error("truncated command at byte " + std::to_string(i));
    };
    auto u8 = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::string pending;
    auto flush = [&] {
        if (!pending.empty()) {
            EscOp op = op_of(EscOp::Text);
            op.text = cp1252_to_utf8(pending);
            ops.push_back(std::move(op));
            pending.clear();
        }
    };
    while (i < s.size()) {
        unsigned char c = u8(i);
        if (c == 0x1B) {
            flush();
            need(2);
            char cmd = s[i + 1];
            if (cmd == '@') {
                ops.push_back(op_of(EscOp::Init));
                i += 2;
            } else if (cmd == 'p') {
                need(5);
                ops.push_back(op_of(EscOp::Drawer, u8(i + 2), u8(i + 3)));
                // The count-and-char constructor keeps a zero byte as a one-character string.
                ops.back().text = std::string(1, s[i + 4]);
                i += 5;
            } else {
                need(3);
                int n = u8(i + 2);
                EscOp::Kind k = cmd == 't' ? EscOp::CodePage : cmd == 'a' ? EscOp::Align : cmd == 'E' ? EscOp::Bold
                                : cmd == 'd' ? EscOp::Feed : EscOp::Unknown;
                ops.push_back(op_of(k, k == EscOp::Unknown ? 0x1B : n));
                i += 3;
            }
        } else if (c == 0x10 && i + 1 < s.size() && (s[i + 1] == 0x04 || s[i + 1] == 0x14)) {
            // Real-time commands (DLE EOT: status; DLE DC4: clear and the like) are answered, never printed.
            flush();
            // The third byte must be present before it is read to choose the length.
            need(3);
            const std::size_t len = s[i + 1] == 0x04 ? 3 : s[i + 2] == 0x08 ? 10 : 5;
            need(len);
            i += len;
        } else if (c == 0x1C) {
            flush();
            need(2);
            ops.push_back(op_of(s[i + 1] == '.' ? EscOp::CancelKanji : EscOp::Unknown, 0x1C));
            i += 2;
        } else if (c == 0x1D) {
            flush();
            need(2);
            char cmd = s[i + 1];
            if (cmd == '!') {
                need(3);
                int n = u8(i + 2);
                // The high nibble holds width minus one and the low nibble height minus one: 0x10
                // gives width 2, height 1.
                ops.push_back(op_of(EscOp::Size, (n >> 4) + 1, (n & 0x0F) + 1));
                i += 3;
            } else if (cmd == 'V') {
                need(3);
                ops.push_back(op_of(EscOp::Cut, u8(i + 2)));
                i += 3;
            } else if (cmd == 'v') {
                need(8);
                if (s[i + 2] != '0') throw std::runtime_error("unknown GS v form");
                // Both sizes come low byte first, the width in bytes of eight dots: 0x48 0x00 is
                // 72 bytes, or 576 dots.
                int xb = u8(i + 4) | (u8(i + 5) << 8);
                int rows = u8(i + 6) | (u8(i + 7) << 8);
                i += 8;
                // Widened before multiplying, because 65535 times 65535 would overflow an int.
                need(static_cast<std::size_t>(xb) * rows);
                mb::GrayImage img(xb * 8, rows, 255);
                for (int y = 0; y < rows; ++y)
                    for (int bx = 0; bx < xb; ++bx) {
                        unsigned char byte = u8(i++);
                        // The highest bit is the leftmost dot: 0x80 blackens only the first of the
                        // eight.
                        for (int bit = 0; bit < 8; ++bit)
                            if (byte & (0x80 >> bit)) img.at(bx * 8 + bit, y) = 0;
                    }
                EscOp op = op_of(EscOp::Raster, xb * 8, rows);
                op.raster = std::move(img);
                ops.push_back(std::move(op));
            } else {
                ops.push_back(op_of(EscOp::Unknown, 0x1D));
                i += 2;
            }
        } else {
            // Line feeds are kept in the text too; printed_lines splits on them later.
            pending.push_back(static_cast<char>(c));
            ++i;
        }
    }
    flush();
    return ops;
}

std::vector<PrintedLine> printed_lines(const std::vector<EscOp>& ops) {
    std::vector<PrintedLine> lines;
    int align = 0, width = 1, height = 1;
    bool bold = false;
    bool open = false;  // a text line has begun and not ended
    for (std::size_t k = 0; k < ops.size(); ++k) {
        const EscOp& op = ops[k];
        switch (op.kind) {
            // Resets the style but leaves an open line open, with the style it began with.
            case EscOp::Init: align = 0, width = 1, height = 1, bold = false; break;
            case EscOp::Align: align = op.a; break;
            case EscOp::Bold: bold = op.a != 0; break;
            case EscOp::Size: width = op.a, height = op.b; break;
            case EscOp::Raster: {
                mb::GrayImage img = op.raster;
                // Equal widths let the pixels be appended as further rows: two 576x24 bands become
                // one 576x48 image. Any other operation between them ends the join. Advancing k
                // keeps the outer loop from visiting a joined band again.
                while (k + 1 < ops.size() && ops[k + 1].kind == EscOp::Raster && ops[k + 1].a == img.width) {
                    const auto& more = ops[++k].raster;
                    img.pixels.insert(img.pixels.end(), more.pixels.begin(), more.pixels.end());
                    img.height += more.height;
                }
                // Braced initialisers run left to right, so the label reads the size before img is
                // moved away.
                PrintedLine l{"[image " + std::to_string(img.width) + "x" + std::to_string(img.height) + "]", align,
                              bold, width, height, true, std::move(img)};
                lines.push_back(std::move(l));
                open = false;
                break;
            }
            case EscOp::Text: {
                for (char ch : op.text) {
                    // A line is created only when a character arrives, so "A\n\nB" gives "A", an
                    // empty line and "B", while a final line feed adds none.
                    if (!open) {
                        PrintedLine l;
                        l.align = align, l.bold = bold, l.width = width, l.height = height;
                        lines.push_back(std::move(l));
                        open = true;
                    }
                    if (ch == '\n') {
                        open = false;
                    } else {
                        lines.back().text.push_back(ch);
                    }
                }
                break;
            }
            default: break;
        }
    }
    return lines;
}

}  // namespace mbtest
