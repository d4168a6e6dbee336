#include "render/text_drawer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fribidi.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/utf8.hpp"

namespace mb {

namespace {

constexpr int EM_DOTS = 22;  // Latin capitals as tall as font A's (12 x 24 dots)
// Lines kept shaped (item names repeat from bill to bill) and glyphs kept drawn, bounded by what they
// hold; a line too long to repeat is shaped and not kept.
constexpr std::size_t MAX_SHAPED_BYTES = 8u << 20;
constexpr std::size_t MAX_GLYPH_BYTES = 16u << 20;
constexpr std::size_t MAX_KEPT_LINE = 512;

hb_unicode_funcs_t* unicode() { return hb_unicode_funcs_get_default(); }

bool is_mark(char32_t c) {
    const auto gc = hb_unicode_general_category(unicode(), c);
    return gc == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK || gc == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
           gc == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
}

// Invisible by design: a font need not have them, and they are never named as missing.
bool is_ignorable(char32_t c) {
    return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFEFF || (c >= 0x180B && c <= 0x180E) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Belongs to the character before it: a mark, a joiner, a variation selector, a skin tone.
bool clings(char32_t c) { return is_mark(c) || c == 0x200D || c == 0x200C || is_ignorable(c) || (c >= 0x1F3FB && c <= 0x1F3FF); }

bool is_shared_script(hb_script_t s) {
    return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
}

struct Font {
    FT_Face ft = nullptr;
    hb_face_t* face = nullptr;
    std::map<std::pair<int, int>, hb_font_t*> sizes;
};

struct Glyph {
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<unsigned char> coverage;
};

struct Shaped {
    struct G {
        int font = -1;
        unsigned gid = 0;
        int x = 0, y = 0, advance = 0;  // 26.6
        std::size_t first_char = 0;
        bool missing = false;
    };
    std::vector<G> glyphs;
    int width = 0;  // dots
    std::vector<int> fonts_used;
};

int round64(int v) { return static_cast<int>(std::lround(v / 64.0)); }

}  // namespace

struct TextDrawer::Impl {
    std::mutex mu;
    std::optional<std::vector<FontFile>> files[2];  // found on first use
    FT_Library lib = nullptr;
    std::vector<Font> fonts;                     // opened, in the order first needed
    std::map<std::pair<std::string, int>, int> opened;  // file -> index in fonts (-2 when it failed)
    std::unordered_map<char32_t, int> pick[2];   // character -> font, -1 when none has it
    std::map<std::tuple<int, int, int, unsigned>, Glyph> glyphs;
    std::size_t glyph_bytes = 0;
    std::unordered_map<std::string, Shaped> shaped;
    std::size_t shaped_bytes = 0;
    Shaped scratch;  // the last line too long to keep
    std::set<char32_t> missing_seen;
    std::vector<std::string> unreported;

    ~Impl() {
        for (Font& f : fonts) {
            for (auto& [size, font] : f.sizes) hb_font_destroy(font);
            hb_face_destroy(f.face);
            FT_Done_Face(f.ft);
        }
        if (lib) FT_Done_FreeType(lib);
    }

    const std::vector<FontFile>& list(bool bold) {
        auto& l = files[bold];
        if (!l) l = printout_fonts(bold);
        return *l;
    }

    int open(const FontFile& file) {
        const auto key = std::make_pair(file.path, file.index);
        if (auto it = opened.find(key); it != opened.end()) return it->second;
        int result = -2;
        if (!lib && FT_Init_FreeType(&lib) != 0) lib = nullptr;
        FT_Face ft = nullptr;
        if (lib && FT_New_Face(lib, file.path.c_str(), file.index, &ft) == 0) {
            hb_blob_t* blob = hb_blob_create_from_file_or_fail(file.path.c_str());
            if (blob) {
                Font f;
                f.ft = ft;
                f.face = hb_face_create(blob, static_cast<unsigned>(file.index));
                hb_blob_destroy(blob);
                fonts.push_back(f);
                result = static_cast<int>(fonts.size()) - 1;
            } else {
                FT_Done_Face(ft);
            }
        }
        opened[key] = result;
        return result;
    }

    bool has(int font, char32_t c) { return font >= 0 && FT_Get_Char_Index(fonts[font].ft, c) != 0; }

    int primary(bool bold) {
        for (const FontFile& f : list(bold))
            if (int i = open(f); i >= 0) return i;
        return bold ? primary(false) : -1;
    }

    // The first font down the list that has the character.
    int font_for(char32_t c, bool bold) {
        auto& cache = pick[bold];
        if (auto it = cache.find(c); it != cache.end()) return it->second;
        int found = -1;
        for (const FontFile& f : list(bold)) {
            const int i = open(f);
            if (i >= 0 && has(i, c)) {
                found = i;
                break;
            }
        }
        if (found < 0 && bold) found = font_for(c, false);
        cache[c] = found;
        return found;
    }

    hb_font_t* sized(int font, const TextLook& look) {
        const auto key = std::make_pair(EM_DOTS * look.width, EM_DOTS * look.height);
        auto& s = fonts[font].sizes[key];
        if (!s) {
            s = hb_font_create(fonts[font].face);
            hb_ot_font_set_funcs(s);
            hb_font_set_scale(s, key.first * 64, key.second * 64);
        }
        return s;
    }

    void note_missing(char32_t c) {
        if (!missing_seen.insert(c).second) return;
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
        unreported.emplace_back(name);
    }

    const Shaped& shape(std::string_view utf8, const TextLook& look) {
        std::string key(utf8);
        key += '\0';
        key += static_cast<char>('0' + look.bold);
        key += static_cast<char>('0' + look.width);
        key += static_cast<char>('0' + look.height);
        if (auto it = shaped.find(key); it != shaped.end()) return it->second;
        if (utf8.size() > MAX_KEPT_LINE) return scratch = shape_now(utf8::decode(utf8), look);
        Shaped fresh = shape_now(utf8::decode(utf8), look);
        const std::size_t bytes = 2 * key.size() + fresh.glyphs.size() * sizeof(Shaped::G) + 128;
        if (shaped_bytes + bytes > MAX_SHAPED_BYTES) {
            shaped.clear();
            shaped_bytes = 0;
        }
        shaped_bytes += bytes;
        return shaped[key] = std::move(fresh);
    }

    // The width of each character in 26.6, from one shaping of the whole line: a glyph counts for the
    // first character it draws (a letter's marks and a ligature's later letters count nothing).
    std::vector<long> advances(std::string_view utf8, std::size_t n, const TextLook& look) {
        std::vector<long> adv(n, 0);
        for (const Shaped::G& g : shape(utf8, look).glyphs)
            if (g.first_char < n) adv[g.first_char] += g.advance;
        return adv;
    }

    // From `start`, the end of the longest run of whole characters that fits `max_dots` by the widths of
    // `adv`; at least one character, so a character wider than the line still goes somewhere.
    static std::size_t reach(const std::u32string& d, const std::vector<long>& adv, std::size_t start, int max_dots,
                             std::size_t* after_blank) {
        long width = 0;
        std::size_t j = start;
        if (after_blank) *after_blank = std::string::npos;
        while (j < d.size()) {
            std::size_t k = j + 1;
            while (k < d.size() && clings(d[k])) ++k;
            long w = 0;
            for (std::size_t i = j; i < k; ++i) w += adv[i];
            if ((width + w + 63) / 64 > max_dots && j > start) break;
            width += w;
            if (d[j] == U' ' && after_blank) *after_blank = k;
            j = k;
            if ((width + 63) / 64 > max_dots) break;  // the one character wider than the line
        }
        return j;
    }

    // Shaped alone, a piece may be a little wider than its characters' sum (kerning, joining forms at the
    // cut): it gives back a character until it fits.
    std::size_t settle(const std::u32string& d, std::size_t start, std::size_t end, int max_dots, const TextLook& look) {
        while (end > start) {
            const std::string piece = utf8::encode(std::u32string_view(d).substr(start, end - start));
            if (shape(piece, look).width <= max_dots) return end;
            std::size_t back = end - 1;
            while (back > start && clings(d[back])) --back;
            if (back == start) return end;  // one character: it goes as it is
            end = back;
        }
        return end;
    }

    Shaped shape_now(const std::u32string& text, const TextLook& look) {
        Shaped out;
        const std::size_t n = text.size();
        if (n == 0) return out;
        const int main_font = primary(look.bold);

        // Reading order: a left-to-right line, with right-to-left runs inside it.
        std::vector<FriBidiChar> chars(text.begin(), text.end());
        std::vector<FriBidiCharType> types(n);
        std::vector<FriBidiBracketType> brackets(n);
        std::vector<FriBidiLevel> levels(n, 0);
        fribidi_get_bidi_types(chars.data(), static_cast<FriBidiStrIndex>(n), types.data());
        fribidi_get_bracket_types(chars.data(), static_cast<FriBidiStrIndex>(n), types.data(), brackets.data());
        FriBidiParType base = FRIBIDI_PAR_LTR;
        if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), static_cast<FriBidiStrIndex>(n), &base,
                                                 levels.data()))
            std::fill(levels.begin(), levels.end(), 0);

        // Scripts: digits, blanks and marks go with the letters around them.
        std::vector<hb_script_t> scripts(n, HB_SCRIPT_LATIN);
        hb_script_t current = HB_SCRIPT_UNKNOWN;
        for (std::size_t i = 0; i < n; ++i) {
            const hb_script_t s = hb_unicode_script(unicode(), text[i]);
            if (!is_shared_script(s)) current = s;
            scripts[i] = current;
        }
        for (std::size_t i = n; i-- > 0;)
            if (scripts[i] == HB_SCRIPT_UNKNOWN) scripts[i] = (i + 1 < n) ? scripts[i + 1] : HB_SCRIPT_LATIN;

        // A font for each character: the one before it when it has it and the character has no script of
        // its own, else the first that has it.
        std::vector<int> font(n, main_font);
        std::vector<bool> missing(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = text[i];
            const bool shared = is_shared_script(hb_unicode_script(unicode(), c));
            if (i > 0 && (clings(c) || shared) && has(font[i - 1], c)) {
                font[i] = font[i - 1];
                continue;
            }
            const int f = font_for(c, look.bold);
            if (f >= 0) {
                font[i] = f;
            } else if (i > 0 && clings(c)) {
                font[i] = font[i - 1];  // the shaper hides what it cannot draw of these
            } else if (!is_ignorable(c) && c != U' ') {
                missing[i] = true;
                note_missing(c);
            }
        }

        struct Run {
            std::size_t start, length;
            int level;
        };
        std::vector<Run> runs;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0 && levels[i] == levels[i - 1] && font[i] == font[i - 1] && scripts[i] == scripts[i - 1])
                ++runs.back().length;
            else
                runs.push_back({i, 1, levels[i]});
        }
        // Runs in the order they stand on paper (rule L2): reverse each stretch at or above every odd level.
        int highest = 0, lowest_odd = 127;
        for (const Run& r : runs) {
            highest = std::max(highest, r.level);
            if (r.level % 2) lowest_odd = std::min(lowest_odd, r.level);
        }
        for (int level = highest; level >= lowest_odd && level > 0; --level) {
            for (std::size_t i = 0; i < runs.size();) {
                if (runs[i].level < level) {
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < runs.size() && runs[j].level >= level) ++j;
                std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(j));
                i = j;
            }
        }

        int pen = 0;
        hb_buffer_t* buf = hb_buffer_create();
        for (const Run& r : runs) {
            const int f = font[r.start];
            if (f < 0) {
                // No font at all on this machine: a box for every character.
                for (std::size_t i = r.start; i < r.start + r.length; ++i) {
                    if (clings(text[i])) continue;
                    const int adv = EM_DOTS * look.width * 64 / 2;
                    out.glyphs.push_back({-1, 0, pen, 0, adv, i, true});
                    pen += adv;
                }
                continue;
            }
            if (std::find(out.fonts_used.begin(), out.fonts_used.end(), f) == out.fonts_used.end())
                out.fonts_used.push_back(f);
            hb_buffer_clear_contents(buf);
            hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(n),
                                static_cast<unsigned>(r.start), static_cast<int>(r.length));
            hb_buffer_set_direction(buf, r.level % 2 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
            hb_buffer_set_script(buf, scripts[r.start]);
            hb_buffer_set_language(buf, hb_language_get_default());
            hb_shape(sized(f, look), buf, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
            for (unsigned g = 0; g < count; ++g) {
                const std::size_t at = info[g].cluster;
                const bool box = info[g].codepoint == 0 && at < n && missing[at];
                out.glyphs.push_back({f, info[g].codepoint, pen + pos[g].x_offset, pos[g].y_offset, pos[g].x_advance, at,
                                      box});
                pen += pos[g].x_advance;
            }
        }
        hb_buffer_destroy(buf);
        out.width = (pen + 63) / 64;
        if (out.fonts_used.empty() && main_font >= 0) out.fonts_used.push_back(main_font);
        return out;
    }

    const Glyph& glyph(int font, unsigned gid, const TextLook& look) {
        const int px_w = EM_DOTS * look.width, px_h = EM_DOTS * look.height;
        const auto key = std::make_tuple(font, px_w, px_h, gid);
        if (auto found = glyphs.find(key); found != glyphs.end()) return found->second;
        if (glyph_bytes > MAX_GLYPH_BYTES) {
            glyphs.clear();
            glyph_bytes = 0;
        }
        auto [it, fresh] = glyphs.try_emplace(key);
        FT_Face ft = fonts[font].ft;
        Glyph& g = it->second;
        if (FT_Set_Pixel_Sizes(ft, static_cast<FT_UInt>(px_w), static_cast<FT_UInt>(px_h)) != 0) return g;
        if (FT_Load_Glyph(ft, gid, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return g;
        if (FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) return g;
        const FT_Bitmap& bm = ft->glyph->bitmap;
        g.left = ft->glyph->bitmap_left;
        g.top = ft->glyph->bitmap_top;
        g.width = static_cast<int>(bm.width);
        g.rows = static_cast<int>(bm.rows);
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        for (int y = 0; y < g.rows; ++y)
            for (int x = 0; x < g.width; ++x)
                g.coverage[static_cast<std::size_t>(y) * g.width + x] = bm.buffer[y * bm.pitch + x];
        glyph_bytes += g.coverage.size() + 64;
        return g;
    }

    // Ascent and descent of the line, in dots: the tallest of the fonts it uses.
    std::pair<int, int> extent(const std::vector<int>& used, const TextLook& look) {
        int ascent = EM_DOTS * look.height, descent = EM_DOTS * look.height / 4;
        bool first = true;
        for (int f : used) {
            hb_font_extents_t e{};
            if (!hb_font_get_h_extents(sized(f, look), &e)) continue;
            const int a = round64(e.ascender), d = round64(-e.descender);
            ascent = first ? a : std::max(ascent, a);
            descent = first ? d : std::max(descent, d);
            first = false;
        }
        return {ascent, descent};
    }
};

TextDrawer& TextDrawer::shared() {
    // Never destroyed: a printout may still be drawing on another thread while the program exits.
    static TextDrawer* drawer = new TextDrawer;
    return *drawer;
}

TextDrawer::TextDrawer() : impl_(std::make_unique<Impl>()) {}

TextDrawer::~TextDrawer() = default;

int TextDrawer::measure(std::string_view utf8, const TextLook& look) {
    std::lock_guard lock(impl_->mu);
    return impl_->shape(utf8, look).width;
}

std::string TextDrawer::fit(std::string_view text, int max_dots, const TextLook& look) {
    std::lock_guard lock(impl_->mu);
    if (impl_->shape(text, look).width <= max_dots) return std::string(text);
    const std::u32string d = utf8::decode(text);
    const std::vector<long> adv = impl_->advances(text, d.size(), look);
    std::size_t end = Impl::reach(d, adv, 0, max_dots, nullptr);
    end = impl_->settle(d, 0, end, max_dots, look);
    // Not even the first character fits: nothing does.
    if (impl_->shape(utf8::encode(std::u32string_view(d).substr(0, end)), look).width > max_dots) end = 0;
    return utf8::encode(std::u32string_view(d).substr(0, end));
}

std::vector<std::string> TextDrawer::wrap(std::string_view text, int max_dots, const TextLook& look) {
    std::lock_guard lock(impl_->mu);
    const std::u32string d = utf8::decode(text);
    std::vector<std::string> out;
    if (d.empty()) return out;
    // One shaping of the whole line measures it; each piece is shaped once more to be drawn.
    const std::vector<long> adv = impl_->advances(text, d.size(), look);
    for (std::size_t start = 0; start < d.size();) {
        std::size_t after_blank = std::string::npos;
        std::size_t end = Impl::reach(d, adv, start, max_dots, &after_blank);
        // At a blank where one is: the words stay whole.
        if (end < d.size() && after_blank != std::string::npos && after_blank > start + 1 && after_blank <= end)
            end = after_blank;
        end = impl_->settle(d, start, end, max_dots, look);
        out.push_back(utf8::encode(std::u32string_view(d).substr(start, end - start)));
        start = end;
    }
    return out;
}

GrayImage TextDrawer::draw(const std::vector<Piece>& pieces, int width_dots, const TextLook& look) {
    std::lock_guard lock(impl_->mu);
    std::vector<int> used;
    for (const Piece& p : pieces)
        for (int f : impl_->shape(p.text, look).fonts_used)
            if (std::find(used.begin(), used.end(), f) == used.end()) used.push_back(f);
    const auto [ascent, descent] = impl_->extent(used, look);
    GrayImage img(std::max(width_dots, 1), std::max(ascent + descent, 1), 255);
    const int baseline = ascent;
    for (const Piece& p : pieces) {
        const Shaped& s = impl_->shape(p.text, look);
        for (const Shaped::G& g : s.glyphs) {
            const int x0 = p.x + round64(g.x);
            if (g.missing) {
                // A box where the character would stand, so the paper shows that something is missing.
                const int w = std::max(round64(g.advance), EM_DOTS * look.width / 2), h = EM_DOTS * look.height * 3 / 4;
                for (int y = baseline - h; y < baseline; ++y)
                    for (int x = x0 + 1; x < x0 + w - 1; ++x) {
                        const bool edge = y < baseline - h + 2 || y >= baseline - 2 || x < x0 + 3 || x >= x0 + w - 3;
                        if (edge && x >= 0 && x < img.width && y >= 0 && y < img.height) img.at(x, y) = 0;
                    }
                continue;
            }
            const Glyph& bm = impl_->glyph(g.font, g.gid, look);
            const int gx = x0 + bm.left, gy = baseline - round64(g.y) - bm.top;
            for (int y = 0; y < bm.rows; ++y) {
                const int py = gy + y;
                if (py < 0 || py >= img.height) continue;
                for (int x = 0; x < bm.width; ++x) {
                    const int px = gx + x;
                    if (px < 0 || px >= img.width) continue;
                    const unsigned char c = bm.coverage[static_cast<std::size_t>(y) * bm.width + x];
                    auto& dot = img.at(px, py);
                    dot = std::min<unsigned char>(dot, static_cast<unsigned char>(255 - c));
                }
            }
        }
    }
    return img;
}

std::vector<PlacedGlyph> TextDrawer::placed(std::string_view utf8, const TextLook& look) {
    std::lock_guard lock(impl_->mu);
    std::vector<PlacedGlyph> out;
    for (const Shaped::G& g : impl_->shape(utf8, look).glyphs) out.push_back({round64(g.x), g.first_char, g.missing});
    return out;
}

std::vector<std::string> TextDrawer::take_unreported_missing() {
    std::lock_guard lock(impl_->mu);
    return std::exchange(impl_->unreported, {});
}

}  // namespace mb
