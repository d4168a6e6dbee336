#pragma once
#include <string>

#include "render/gray_image.hpp"

namespace mbtest {

// The Code 128 text of a printed image, with a white margin as on paper; "<unreadable>" when none.
std::string decode_barcode(const mb::GrayImage& img);

}  // namespace mbtest
