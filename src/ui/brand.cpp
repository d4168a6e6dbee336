#include "ui/brand.hpp"

#include <QFile>

#include "core/platform.hpp"
#include "render/image.hpp"

// The brand mark lives in a static library's resources, which must be registered by hand.
static void register_brand_resources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(brand);
        return true;
    }();
    (void)done;
}

namespace mb::ui {

QImage make_logo(int size, const QString& asset) {
    register_brand_resources();
    size = std::max(size, 1);
    try {
        QFile f(asset);
        if (!f.open(QIODevice::ReadOnly)) throw ImageError("brand mark missing");
        const QByteArray bytes = f.readAll();
        RgbaImage img = decode_image(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        const double factor = static_cast<double>(size) / img.height;
        const int width = std::max(1, static_cast<int>(img.width * factor));
        RgbaImage scaled = resize_lanczos(img, width, size);
        QImage out(scaled.width, scaled.height, QImage::Format_RGBA8888);
        for (int y = 0; y < scaled.height; ++y)
            std::memcpy(out.scanLine(y), scaled.pixels.data() + static_cast<std::size_t>(y) * scaled.width * 4,
                        static_cast<std::size_t>(scaled.width) * 4);
        return out;
    } catch (const std::exception&) {
        QImage square(size, size, QImage::Format_RGBA8888);
        square.fill(BRAND_PRIMARY);
        return square;
    }
}

QFont brand_font(const QString& family, int points, bool bold) {
    QFont f(family, points);
    f.setBold(bold);
    return f;
}

QFont mono_font(int points) {
    QFont f(IS_MAC ? "Menlo" : "Consolas", points);
    // Noto Sans Mono places combining marks (Yoruba's tones over a dotted vowel) where the system's
    // usual monospaced fonts stack them beside the letter.
    f.setFamilies({IS_MAC ? "Menlo" : "Consolas", "Noto Sans Mono", "DejaVu Sans Mono"});
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    return f;
}

QImage app_icon_image(int size) {
    // The tile is the mark's first square.
    return make_logo(size).copy(0, 0, size, size);
}

QString css(const QColor& c) { return c.name(QColor::HexRgb).toUpper(); }

}  // namespace mb::ui
