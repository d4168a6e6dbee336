/*
 * Reads the text of a Code 128 barcode back out of a grey image with ZXing.
 */
#include "barcode_reader.hpp"

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

namespace mbtest {

std::string decode_barcode(const mb::GrayImage& img) {
    // The reader needs a quiet zone around the bars, so the image is copied onto a white canvas 40
    // pixels larger on each side.
    const int margin = 40;
    mb::GrayImage canvas(img.width + 2 * margin, img.height + 2 * margin, 255);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) canvas.at(x + margin, y + margin) = img.at(x, y);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::Code128);
    auto res = ZXing::ReadBarcode(
        ZXing::ImageView(canvas.pixels.data(), canvas.width, canvas.height, ZXing::ImageFormat::Lum), hints);
    return res.isValid() ? res.text() : "<unreadable>";
}

}  // namespace mbtest
