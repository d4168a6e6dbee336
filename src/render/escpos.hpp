#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_settings.hpp"
#include "render/gray_image.hpp"

namespace mb {

struct TextLook;

enum class Align { left, center };

// A partial style: only the named attributes change.
struct Style {
    std::optional<Align> align;
    std::optional<bool> bold;
    std::optional<int> width;   // 1 or 2
    std::optional<int> height;  // 1 or 2
};

// What the layouts draw on; operations take effect in call order.
class EscPosWriter {
public:
    virtual ~EscPosWriter() = default;
    virtual void style(const Style& s) = 0;
    virtual void text(std::string_view utf8) = 0;
    virtual void image(const GrayImage& img) = 0;
    virtual void cut() = 0;
    // One line, cut to `columns` columns; never inside a letter with its marks.
    virtual void cut_line(const std::string& text, int columns);
    // `left`, at least one blank, and `right` ending at the edge of a `width`-column line; `left` is cut to
    // `cut` columns first when cut > 0. Line breaks inside either print as blanks.
    virtual void row(const std::string& left, const std::string& right, int width, int cut = 0);
};

// How text goes to paper: as the code page's characters, or drawn as an image where the code page
// cannot show it exactly ("auto"), or drawn always.

// Collects ESC/POS bytes in memory; never opens a device.
class BufferWriter : public EscPosWriter {
public:
    // `width_chars` columns of the printer's font fill the paper (48 on 80 mm, 32 on 58 mm).
    explicit BufferWriter(TextAsImage mode = TextAsImage::never, int width_chars = 48);
    void style(const Style& s) override;
    void text(std::string_view utf8) override;
    void image(const GrayImage& img) override;
    void cut() override;
    void cut_line(const std::string& text, int columns) override;
    void row(const std::string& left, const std::string& right, int width, int cut = 0) override;

    const std::string& collected_bytes() const { return out_; }

private:
    bool drawn(std::string_view text) const;
    static std::string drawable(std::string_view text);
    void draw_line(std::string_view line);
    void draw_alone(const std::string& text, const TextLook& look);

    std::string out_;
    TextAsImage mode_;
    int paper_dots_;
    bool bold_ = false;
    int width_ = 1;
    int height_ = 1;
};

// True when the code page shows every character of the text exactly, nothing folded or replaced.
bool code_page_shows(std::string_view utf8);

// ESC p on pin 2 (the usual drawer socket): 50 ms on, 500 ms off.
std::string drawer_kick_pulse();

// UTF-8 to Windows-1252: missing letters become their base letter, anything else "?".
// Control characters other than the line feed become "?" (a tab, a blank).
std::string to_cp1252(std::string_view utf8);

}  // namespace mb
