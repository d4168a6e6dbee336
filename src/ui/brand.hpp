#pragma once
// The brand palette, the window's fonts and the brand mark, shared by every tab.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

namespace mb::ui {

inline const QColor BRAND_PRIMARY{0x0F, 0x76, 0x6E};
inline const QColor BRAND_ACCENT{0xF5, 0x9E, 0x0B};
inline const QColor BRAND_DARK{0x0F, 0x17, 0x2A};
inline const QColor BRAND_LIGHT_BG{0xF8, 0xFA, 0xFC};
inline const QColor IDLE_COLOR{0x94, 0xA3, 0xB8};
inline const QColor LISTENING_COLOR{0x34, 0xD3, 0x99};
inline const QColor FOOTER_TEXT{0xCB, 0xD5, 0xE1};
inline const QColor MUTED_TEXT{0x64, 0x74, 0x8B};

// The brand mark carried in the binary.
inline const char* const BRAND_MARK_RESOURCE = ":/assets/mealbrook_mark.png";

// The brand mark `size` pixels high, scaled with the Lanczos filter; a `size` x `size` square of
// BRAND_PRIMARY when the asset is missing or damaged. Never fails.
QImage make_logo(int size = 64, const QString& asset = BRAND_MARK_RESOURCE);

// "Helvetica 10 bold" and friends; Qt substitutes a font that is missing.
QFont brand_font(const QString& family, int points, bool bold = false);
// Menlo on macOS, Consolas elsewhere, as a fixed-pitch font.
QFont mono_font(int points);
// The mark's tile without the name, square: the application's and the tray's icon.
QImage app_icon_image(int size);

// "#RRGGBB" of a colour, for style sheets.
QString css(const QColor& c);

}  // namespace mb::ui
