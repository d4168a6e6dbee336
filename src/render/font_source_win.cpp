/*
 * Lists font files from the Windows font folder in order of preference. The bold flag chooses
 * between two fixed name lists; the folder scan that follows adds files of any weight. If the
 * Windows directory cannot be found, the result is empty.
 */
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "render/font_source.hpp"

namespace mb {

// The fonts Windows ships for each script, the best first; then every other font in the folder.
std::vector<FontFile> printout_fonts(bool bold) {
    wchar_t dir[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
    // On a short buffer the call returns the size it needs, so MAX_PATH or more also means that
    // dir holds no path.
    if (n == 0 || n >= MAX_PATH) return {};
    const std::filesystem::path fonts = std::filesystem::path(dir) / L"Fonts";
    const char* regular[] = {"segoeui.ttf", "arial.ttf", "nirmala.ttf", "ebrima.ttf", "leelawui.ttf",
                             "msyh.ttc",    "meiryo.ttc", "malgun.ttf", "seguisym.ttf", "tahoma.ttf"};
    const char* heavy[] = {"segoeuib.ttf", "arialbd.ttf", "nirmalab.ttf", "ebrimabd.ttf", "leelawub.ttf",
                           "msyhbd.ttc",   "meiryob.ttc", "malgunbd.ttf", "seguisym.ttf", "tahomabd.ttf"};
    std::vector<FontFile> out;
    for (const char* name : bold ? heavy : regular) {
        const auto p = fonts / name;
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) out.push_back({p.string(), 0});
    }
    std::error_code ec;
    // If the folder cannot be opened, ec is set and the loop runs zero times.
    for (const auto& entry : std::filesystem::directory_iterator(fonts, ec)) {
        std::string ext = entry.path().extension().string();
        // The unsigned char parameter matters: tolower is undefined for negative values.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (ext != ".ttf" && ext != ".otf" && ext != ".ttc") continue;
        const std::string path = entry.path().string();
        if (std::none_of(out.begin(), out.end(), [&](const FontFile& f) { return f.path == path; }))
            out.push_back({path, 0});
    }
    return out;
}

}  // namespace mb
