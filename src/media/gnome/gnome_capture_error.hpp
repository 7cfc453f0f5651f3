#pragma once
// The errors of screen capture on GNOME.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace pravex::gnome {

inline constexpr const char* kGnomeCaptureErrorDomain = "GnomeCaptureError";
enum class GnomeCaptureErrorCode : std::int64_t {
    displayNotFound = 2, // no screen-cast stream for the display
    streamEnded = 3,     // the stream's node went away or its format cannot be read
    conversion = 4,      // the size asked for cannot be converted to
    badState = 5,
};

constexpr std::string_view errorDomain(GnomeCaptureErrorCode) { return kGnomeCaptureErrorDomain; }

} // namespace pravex::gnome
