#pragma once
// Writes an RGB image as an 8-bit PNG file (libpng).

#include <string>

#include "base/error.hpp"
#include "frame_decoder.hpp"

namespace pravex::receiver {

Status writePNG(const RgbImage& image, const std::string& path);

} // namespace pravex::receiver
