#pragma once
// A virtual thermal printer: interprets the ESC/POS that receipt printers of this class take and
// draws the paper it would print, with a text dump beside it.
#include <memory>
#include <string>
#include <string_view>

#include "render/gray_image.hpp"

namespace vp {

struct PrintedJob {
    mb::GrayImage paper;  // 0 black, 255 white, `dots` wide
    std::string dump;     // the text as printed, one line a line, with [marks] for commands
};

class Printer {
public:
    // 576 dots for 80 mm paper, 384 for 58 mm. Fonts are DejaVu Sans Mono from `font_dir`.
    explicit Printer(int dots, std::string font_dir = "/usr/share/fonts/truetype/dejavu");
    ~Printer();
    PrintedJob print(std::string_view job);

private:
    struct Fonts;
    int dots_;
    std::unique_ptr<Fonts> fonts_;
};

// PNG bytes of a gray image.
std::string png_of(const mb::GrayImage& img);

}  // namespace vp
