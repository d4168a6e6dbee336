#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "render/gray_image.hpp"

namespace mb {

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
};

// Collects ESC/POS bytes in memory; never opens a device.
class BufferWriter : public EscPosWriter {
public:
    BufferWriter();
    void style(const Style& s) override;
    void text(std::string_view utf8) override;
    void image(const GrayImage& img) override;
    void cut() override;

    const std::string& collected_bytes() const { return out_; }

private:
    std::string out_;
    int width_ = 1;
    int height_ = 1;
};

// ESC p on pin 2 (the usual drawer socket): 50 ms on, 500 ms off.
std::string drawer_kick_pulse();

// UTF-8 to Windows-1252: missing letters become their base letter, anything else "?".
// Control characters other than the line feed become "?" (a tab, a blank).
std::string to_cp1252(std::string_view utf8);

}  // namespace mb
