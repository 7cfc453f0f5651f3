#pragma once
// Writes an RGB image as an 8-bit PNG file (libpng).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "decoding/frame_decoder.hpp"

namespace pravex::receiver {

enum class PngWriterError : std::int64_t { badPicture = 1, cannotOpen = 2, cannotCreate = 3, cannotWrite = 4 };
constexpr std::string_view errorDomain(PngWriterError) { return "PNGWriter"; }

Status writePNG(const RgbImage& image, const std::string& path);

} // namespace pravex::receiver
