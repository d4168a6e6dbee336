// Names in any script reach paper as staff typed them: drawn where the code page cannot show them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/lookups.hpp"
#include "core/utf8.hpp"
#include "escpos_decoder.hpp"
#include "render/font_source.hpp"
#include "render/image.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"
#include "render/text_drawer.hpp"
#include "script_samples.hpp"
#include "temp_dir.hpp"

using mb::TextAsImage;
using mb::TextDrawer;
using mb::TextLook;

namespace {

struct Ink {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive; right < 0 when blank
    bool blank() const { return right < 0; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

Ink ink_of(const mb::GrayImage& img, int from_x = 0, int to_x = -1) {
    Ink ink;
    if (to_x < 0) to_x = img.width;
    for (int y = 0; y < img.height; ++y)
        for (int x = from_x; x < to_x; ++x)
            if (img.at(x, y) < 128) {
                ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

std::vector<mbtest::PrintedLine> printed(const std::string& bytes) {
    return mbtest::printed_lines(mbtest::decode_escpos(bytes));
}

// Every raster band sent, in order: a drawn line is one band.
std::vector<mb::GrayImage> drawn(const std::string& bytes) {
    std::vector<mb::GrayImage> out;
    for (const auto& op : mbtest::decode_escpos(bytes))
        if (op.kind == mbtest::EscOp::Raster) out.push_back(op.raster);
    return out;
}

std::string one_line_bytes(TextAsImage mode, const std::string& text) {
    mb::BufferWriter w(mode, 48);
    w.text(text + "\n");
    return w.collected_bytes();
}

TEST(TextAsImage, NeverKeepsTodaysBytesExactly) {
    // Bytes written by the code-page-only writer before drawn text existed.
    for (const auto& [name, sample] : {std::pair{"yoruba", mbtest::yoruba_order()}, {"world", mbtest::world_order()}}) {
        SCOPED_TRACE(name);
        const std::string before = mbtest::read_file(std::string(MB_RENDER_DATA) + "/" + name + "_receipt_text.bin");
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(mb::customer_receipt_bytes(sample.order, sample.items, sample.vendor, mb::DEFAULT_BILL_SETTINGS(),
                                             std::nullopt, 48, std::nullopt, false, TextAsImage::never),
                  before);
    }
}

TEST(TextAsImage, SettingValues) {
    const std::pair<mb::Json, TextAsImage> cases[] = {{"auto", TextAsImage::automatic},
                                                      {"always", TextAsImage::always},
                                                      {"never", TextAsImage::never},
                                                      {nullptr, TextAsImage::automatic},
                                                      {"sometimes", TextAsImage::automatic},
                                                      {true, TextAsImage::automatic}};
    for (const auto& [value, mode] : cases) EXPECT_EQ(mb::text_as_image_of(value), mode) << value.dump();
}

TEST(TextAsImage, AutoDrawsOnlyWhatTheCodePageCannotShow) {
    struct Case {
        const char* text;
        bool drawn;
    };
    const Case cases[] = {{"Café Señor • €5,00 – “ok”", false},
                          {"Jollof Rice x2", false},
                          {"Ẹ̀fọ́ Rírò", true},
                          {"Ìyá Basira", false},  // every letter is in the code page as it is
                          {"Ọ̀fadà", true},
                          {"e\xCC\x81", true},  // decomposed: only a drawing keeps the mark where it was typed
                          // Precomposed letters the code page lacks are drawn, never folded to their base.
                          {"Gőz Étterem", true},
                          {"Şiş Kebap", true},
                          {"Ẹja", true},
                          {"محمد", true},
                          {"王小明", true},
                          {"नमस्ते", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto lines = printed(one_line_bytes(TextAsImage::automatic, c.text));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].is_image, c.drawn);
        if (!c.drawn) {
            EXPECT_EQ(lines[0].text, c.text);
        }
        // "always" draws even what the code page shows.
        EXPECT_TRUE(printed(one_line_bytes(TextAsImage::always, c.text))[0].is_image);
    }
}

TEST(TextAsImage, AlwaysKeepsAnEmptyLineBetweenDrawnLines) {
    mb::BufferWriter w(TextAsImage::always, 48);
    w.text("Ìyá\n\nBasira\n");
    const auto lines = printed(w.collected_bytes());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].is_image);
    EXPECT_FALSE(lines[1].is_image);
    EXPECT_EQ(lines[1].text, "");
    EXPECT_TRUE(lines[2].is_image);
}

// A control character in a name prints as the code page prints it, drawn or not: "?" (a tab a blank).
TEST(TextAsImage, ControlCharactersInADrawnLinePrintAsInText) {
    for (TextAsImage mode : {TextAsImage::always, TextAsImage::automatic}) {
        const std::string raw = one_line_bytes(mode, "Ọ̀fadà\tRice\x07x2");
        const std::string shown = one_line_bytes(mode, "Ọ̀fadà Rice?x2");
        EXPECT_EQ(drawn(raw).size(), 1u);
        EXPECT_EQ(raw, shown);
    }
}

TEST(TextAsImage, AReceiptDrawsItsNamesAndKeepsTheRestAsText) {
    const auto s = mbtest::yoruba_order();
    const std::string bytes = mb::customer_receipt_bytes(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(),
                                                         std::nullopt, 48, std::nullopt, false, TextAsImage::automatic);
    // The vendor's name and address, and the three dishes with letters the code page lacks.
    EXPECT_EQ(drawn(bytes).size(), 5u);
    std::string text;
    for (const auto& l : printed(bytes))
        if (!l.is_image) text += l.text + "\n";
    for (const char* kept : {"Date", "Ìyá Basira", "1 x Àmàlà", "1 x Ewédú", "1 x Ìgbín", "Adéwálé"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    // Nothing folded or replaced on the way.
    for (const char* folded : {"?", "Efo", "Ofada", "Gbe"}) EXPECT_EQ(text.find(folded), std::string::npos) << folded;
}

class DrawnText : public ::testing::Test {
protected:
    TextDrawer& fonts = TextDrawer::shared();
    const TextLook plain{};
};

// hb-view (HarfBuzz's own drawing, through cairo) is the reference the printed image must match.
TEST_F(DrawnText, PrintedNameMatchesHarfBuzzsOwnDrawing) {
    const std::string name = "Ẹ̀fọ́ Rírò";
    const auto images = drawn(one_line_bytes(TextAsImage::automatic, name));
    ASSERT_EQ(images.size(), 1u);
    const mb::GrayImage& paper = images[0];

    const auto list = mb::printout_fonts(false);
    ASSERT_FALSE(list.empty());
    mbtest::TempDir dir;
    const std::string png = (dir.path() / "reference.png").string();
    const std::string cmd = "hb-view --font-size=22 --margin=0 -O png -o '" + png + "' --face-index=" +
                            std::to_string(list[0].index) + " '" + list[0].path + "' '" + name + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const mb::GrayImage reference = mb::to_gray_over_white(mb::decode_image(mbtest::read_file(png)));

    const Ink a = ink_of(paper), b = ink_of(reference);
    ASSERT_FALSE(a.blank());
    ASSERT_FALSE(b.blank());
    EXPECT_NEAR(a.width(), b.width(), 2);
    EXPECT_NEAR(a.height(), b.height(), 2);
    int differing = 0, inked = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const bool pa = paper.at(a.left + x, a.top + y) < 128, pb = reference.at(b.left + x, b.top + y) < 128;
            differing += pa != pb;
            inked += pa || pb;
        }
    // Anti-aliased edges fall either side of the threshold; the letters and marks must not.
    EXPECT_LT(differing, inked / 6) << differing << " of " << inked;
}

TEST_F(DrawnText, KeepsTheMarksOfEveryLetter) {
    // Each marked letter inks rows its bare letter does not: above for tone marks, below for under-dots.
    const std::pair<const char*, const char*> cases[] = {
        {"Ẹ", "E"}, {"ẹ", "e"}, {"ọ", "o"}, {"ṣ", "s"}, {"à", "a"}, {"Ì", "I"}, {"ó", "o"}, {"ẹ̀", "e"}, {"ọ́", "o"}};
    for (const auto& [marked, bare] : cases) {
        SCOPED_TRACE(marked);
        const auto m = ink_of(fonts.draw({{marked, 0}}, 40, plain));
        const auto b = ink_of(fonts.draw({{bare, 0}}, 40, plain));
        ASSERT_FALSE(m.blank());
        EXPECT_TRUE(m.top < b.top - 1 || m.bottom > b.bottom + 1) << m.top << ".." << m.bottom << " vs " << b.top
                                                                   << ".." << b.bottom;
    }
    // Both marks of a doubly marked letter: a dot below and a tone above.
    const auto both = ink_of(fonts.draw({{"ẹ̀", 0}}, 40, plain));
    const auto bare = ink_of(fonts.draw({{"e", 0}}, 40, plain));
    EXPECT_LT(both.top, bare.top - 1);
    EXPECT_GT(both.bottom, bare.bottom + 1);
}

TEST_F(DrawnText, CutsOnlyBetweenWholeLetters) {
    const std::string name = "Ẹ̀fọ́ Rírò Gbẹ̀gìrì";
    const std::u32string whole = mb::utf8::decode(name);
    std::string previous;
    for (int dots = 0; dots <= fonts.measure(name, plain) + 1; dots += 3) {
        const std::string part = fonts.fit(name, dots, plain);
        EXPECT_LE(fonts.measure(part, plain), dots);
        const std::size_t n = mb::utf8::decode(part).size();
        // What follows the cut is a letter of its own, never a mark of the letter before it.
        if (n < whole.size()) {
            EXPECT_FALSE(whole[n] >= 0x300 && whole[n] <= 0x36F) << dots << " dots: " << part;
        }
        EXPECT_GE(part.size(), previous.size());
        previous = part;
    }
    EXPECT_EQ(previous, name);
}

TEST_F(DrawnText, RightColumnStaysAtTheEdgeWhateverTheScript) {
    mb::BufferWriter w(TextAsImage::automatic, 48);
    const std::pair<std::string, std::string> rows[] = {{"Guest", "Ìyá Ọ̀ṣun"},
                                                        {"Guest", "محمد علي"},
                                                        {"Guest", "王小明"},
                                                        {"Ẹ̀fọ́ Rírò", "NGN 1,500.00"},
                                                        {"2 x 王小明 炒饭", "NGN 5,000.00"}};
    for (const auto& [left, right] : rows) w.row(left, right, 48);
    // A long name is cut short of the amount, which keeps its place.
    w.row("1 x Ẹ̀fọ́ Rírò pẹ̀lú ẹran àti ẹja tútù, ọ̀pọ̀lọpọ̀ ata", "NGN 12,500.00", 48, 34);
    const auto images = drawn(w.collected_bytes());
    ASSERT_EQ(images.size(), 6u);
    for (const auto& img : images) {
        EXPECT_EQ(img.width, 576);
        const Ink ink = ink_of(img);
        EXPECT_GE(ink.right, 570);
        EXPECT_LT(ink.left, 6);
    }
    // Between the cut name and its amount, a gap of white at least a blank wide.
    const mb::GrayImage& cut = images.back();
    const int amount_left = 576 - fonts.measure("NGN 12,500.00", plain);
    const Ink name_ink = ink_of(cut, 0, amount_left - 1);
    EXPECT_LE(name_ink.right, amount_left - mb::DOTS_PER_COLUMN);
    EXPECT_LE(name_ink.right, 34 * mb::DOTS_PER_COLUMN);
}

// Nothing drawn is ever cut: what does not fit wraps, the words whole where they can be.
TEST_F(DrawnText, WrappedLinesKeepEveryCharacter) {
    std::string long_line;
    for (int i = 0; i < 40; ++i) long_line += "Ọ̀fadà Kitchen " + std::to_string(i) + " ";
    const std::string cases[] = {"Ẹ̀fọ́ Rírò Gbẹ̀gìrì", long_line, std::string(300, 'W'), "محمد علي وأولاده للمطاعم والمقاهي",
                                 "王小明炒饭王小明炒饭王小明炒饭王小明炒饭王小明炒饭王小明炒饭王小明炒饭"};
    for (const std::string& text : cases)
        for (int dots : {60, 200, 384, 576}) {
            const auto parts = fonts.wrap(text, dots, plain);
            std::string joined;
            for (const auto& p : parts) {
                EXPECT_FALSE(p.empty());
                EXPECT_LE(fonts.measure(p, plain), dots) << p;
                joined += p;
            }
            EXPECT_EQ(joined, text) << dots;
            if (fonts.measure(text, plain) <= dots) {
                EXPECT_EQ(parts.size(), 1u);
            }
        }
    // A word is not split when a blank comes before the edge.
    for (const auto& p : fonts.wrap(long_line, 384, plain)) EXPECT_EQ(p.back(), ' ') << p;
}

// A bank account name wider than the line, beside its label: the name goes on lines of its own, each
// ending at the edge, and every letter of it is printed.
TEST_F(DrawnText, ARowWhoseRightSideIsWiderThanTheLineWraps) {
    for (const auto& [mode, name] : {std::pair{TextAsImage::automatic,
                                               std::string("Ọ̀fadà Kitchen and Grill Nigeria Limited, Lekki Phase One Branch")},
                                     std::pair{TextAsImage::always, std::string("Mama Put Kitchen and Grill Nigeria "
                                                                                "Limited, Lekki Phase One Branch")}}) {
        mb::BufferWriter w(mode, 48);
        w.row("Account name", name, 48);
        const auto images = drawn(w.collected_bytes());
        const auto parts = fonts.wrap(name, 576, plain);
        ASSERT_GE(parts.size(), 2u);
        ASSERT_EQ(images.size(), 1 + parts.size()) << "the label, then the name's lines";
        for (std::size_t i = 1; i < images.size(); ++i) {
            const Ink ink = ink_of(images[i]);
            EXPECT_GE(ink.right, 570) << "right-aligned";
            std::string part = parts[i - 1];
            while (part.back() == ' ') part.pop_back();
            mb::GrayImage alone = fonts.draw({{part, 576 - fonts.measure(part, plain)}}, 576, plain);
            for (auto& dot : alone.pixels) dot = dot < 128 ? 0 : 255;  // as the printer's bands are
            EXPECT_EQ(images[i].pixels, alone.pixels) << part;
        }
    }
}

TEST_F(DrawnText, ArabicReadsRightToLeftInsideALeftToRightLine) {
    // "Guest: محمد علي": the label stands first on the left; the first Arabic word is right of the second.
    const std::string line = "Guest: محمد علي";
    const auto glyphs = fonts.placed(line, plain);
    auto x_of = [&](std::size_t ch) {
        for (const auto& g : glyphs)
            if (g.first_char == ch) return g.x;
        ADD_FAILURE() << "no glyph for character " << ch;
        return -1;
    };
    EXPECT_EQ(x_of(0), 0);              // G
    EXPECT_GT(x_of(7), x_of(12));       // م of محمد right of ع of علي
    EXPECT_GT(x_of(7), x_of(10));       // and right of its own last letter
    EXPECT_GT(x_of(12), x_of(6) - 1);   // all of it after the label
    for (const auto& g : glyphs) EXPECT_FALSE(g.missing);
}

TEST_F(DrawnText, ChineseTakesItsFullWidth) {
    const int han = fonts.measure("王小明", plain);
    EXPECT_NEAR(han, 3 * 22, 3);  // one em each
    EXPECT_GT(han, fonts.measure("abc", plain) * 3 / 2);
    // In text (the preview), each takes two columns, so the kv columns still line up.
    EXPECT_EQ(mb::utf8::columns("王小明"), 6u);
    EXPECT_EQ(mb::utf8::columns(mb::kv("Guest", "王小明", 20)), 20u);
    EXPECT_EQ(mb::utf8::take_columns("王小明", 3), "王");
    EXPECT_EQ(mb::utf8::columns("Ẹ̀fọ́"), 3u);
}

TEST_F(DrawnText, ACharacterNoFontHasIsABoxNamedOnce) {
    fonts.take_unreported_missing();
    const std::string text = "a \U0010FFFD b";
    const auto glyphs = fonts.placed(text, plain);
    int boxes = 0;
    int box_x = 0;
    for (const auto& g : glyphs)
        if (g.missing) ++boxes, box_x = g.x;
    ASSERT_EQ(boxes, 1);
    const auto img = fonts.draw({{text, 0}}, 80, plain);
    const Ink box = ink_of(img, box_x, box_x + 11);
    ASSERT_FALSE(box.blank());
    EXPECT_GE(box.height(), 12);
    EXPECT_EQ(fonts.take_unreported_missing(), std::vector<std::string>{"U+10FFFD"});
    fonts.draw({{text, 0}}, 80, plain);
    EXPECT_TRUE(fonts.take_unreported_missing().empty());
}

}  // namespace
