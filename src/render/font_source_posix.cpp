/*
 * Asks fontconfig for the installed fonts sorted by closeness to one pattern and keeps the
 * scalable, uncoloured ones in that order. The config, pattern and sorted set are each held by a
 * unique_ptr, so an early return releases them. If one of them cannot be made, the result is an
 * empty list.
 */
#include <fontconfig/fontconfig.h>

#include <memory>

#include "render/font_source.hpp"

namespace mb {

std::vector<FontFile> printout_fonts(bool bold) {
    std::vector<FontFile> out;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return out;
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> own_config(config, FcConfigDestroy);
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>("Noto Sans")), FcPatternDestroy);
    if (!pattern) return out;
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    // FcFontSort expects a pattern that has been through both substitutions, the config rules
    // first and the defaults after.
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // Trimmed: a font that adds no character to those before it is left out.
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> set(
        FcFontSort(config, pattern.get(), FcTrue, nullptr, &result), FcFontSetDestroy);
    if (!set) return out;
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* font = set->fonts[i];
        FcChar8* file = nullptr;
        int index = 0;
        FcBool scalable = FcFalse, color = FcFalse;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
        // The index picks one face inside a collection file; it stays 0 if the property is
        // missing.
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
        FcPatternGetBool(font, FC_COLOR, 0, &color);
        // Colour bitmaps (emoji) have no outline to draw in black dots.
        if (!scalable || color) continue;
        out.push_back({reinterpret_cast<const char*>(file), index});
    }
    return out;
}

}  // namespace mb
