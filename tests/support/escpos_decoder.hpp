#pragma once
// Reads ESC/POS bytes back into operations and printed lines, so tests can check what paper would show.
#include <string>
#include <string_view>
#include <vector>

#include "render/gray_image.hpp"

namespace mbtest {

struct EscOp {
    enum Kind { Init, CancelKanji, CodePage, Align, Bold, Size, Text, Raster, Feed, Cut, Drawer, Unknown } kind = Unknown;
    int a = 0;         // CodePage n, Align n, Bold n, Size width, Feed lines, Cut mode, Drawer pin, Unknown byte
    int b = 0;         // Size height, Drawer on-time
    std::string text;  // Text, decoded from Windows-1252 to UTF-8; Drawer: the off-time byte
    mb::GrayImage raster;  // Raster band: 0 black, 255 white
};

std::vector<EscOp> decode_escpos(std::string_view bytes);

// One printed line with the style in force when it began. An image is a line "[image WxH]".
struct PrintedLine {
    std::string text;
    int align = 0;
    bool bold = false;
    int width = 1;
    int height = 1;
    bool is_image = false;
    mb::GrayImage image;
};

// Text ops split at line feeds; consecutive raster bands join into one image.
std::vector<PrintedLine> printed_lines(const std::vector<EscOp>& ops);

std::string cp1252_to_utf8(std::string_view bytes);

}  // namespace mbtest
