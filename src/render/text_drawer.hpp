#pragma once
// Draws a line of text in any script as printer dots: characters the code page lacks are drawn
// from installed fonts, shaped (HarfBuzz), in their reading order (FriBidi), a font per character.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "render/font_source.hpp"
#include "render/gray_image.hpp"

namespace mb {

// The printer's own font A is 12 x 24 dots; drawn text takes the same height per magnification.
inline constexpr int DOTS_PER_COLUMN = 12;

struct TextLook {
    bool bold = false;
    int width = 1;   // horizontal magnification, as GS !
    int height = 1;  // vertical magnification
};

// One glyph placed on a line: x from the line's left edge, in dots.
struct PlacedGlyph {
    int x = 0;
    std::size_t first_char = 0;  // index (in code points) of the first character it draws
    bool missing = false;        // no font has the character: drawn as a box
};

class TextDrawer {
public:
    // One per process: fonts, shapes and glyph images are shared by every printout. Thread-safe.
    static TextDrawer& shared();
    // A drawer of its own over the installed fonts (printout_fonts).
    TextDrawer();
    ~TextDrawer();
    TextDrawer(const TextDrawer&) = delete;
    TextDrawer& operator=(const TextDrawer&) = delete;

    // Width of the line in dots.
    int measure(std::string_view utf8, const TextLook& look);
    // The longest start of the text, on whole characters with their marks, no wider than max_dots.
    std::string fit(std::string_view utf8, int max_dots, const TextLook& look);
    // The text cut into lines no wider than max_dots, at a blank where there is one, else between whole
    // characters; nothing is left out. Linear in the text: it is measured once.
    std::vector<std::string> wrap(std::string_view utf8, int max_dots, const TextLook& look);

    // Text placed on a band: its left edge at x dots.
    struct Piece {
        std::string text;
        int x = 0;
    };
    // A band `width_dots` wide and as tall as the fonts its text uses, white where nothing is drawn.
    GrayImage draw(const std::vector<Piece>& pieces, int width_dots, const TextLook& look);
    // The glyphs of the line in the order they stand on paper, left to right.
    std::vector<PlacedGlyph> placed(std::string_view utf8, const TextLook& look);

    // Characters no font had, each named once per process ("U+10FFFD"); empties the list.
    std::vector<std::string> take_unreported_missing();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mb
