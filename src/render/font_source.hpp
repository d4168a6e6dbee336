#pragma once
// Where the fonts for drawn text come from: fontconfig here, the system's font folder on Windows.
#include <string>
#include <vector>

namespace mb {

struct FontFile {
    std::string path;
    int index = 0;  // the face inside a collection (.ttc)
};

// Installed outline fonts to draw printouts with, the best first. A character is drawn with the first
// font down the list that has it, so the list should reach every script the machine has a font for.
std::vector<FontFile> printout_fonts(bool bold);

}  // namespace mb
