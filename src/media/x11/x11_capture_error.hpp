#pragma once
// The errors only screen capture on X11 can have. Reaching the server, its
// extensions and its monitor list fail with the X11 layer's errors
// (x11/x11_error.hpp), passed on unchanged.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace pravex::x11 {

inline constexpr const char* kX11CaptureErrorDomain = "X11CaptureError";
enum class X11CaptureErrorCode : std::int64_t {
    displayNotFound = 2,
    unsupportedVisual = 3,
    sharedMemory = 4,
    connectionLost = 5,
    displayRemoved = 6,
    conversion = 7,
    badState = 8,
};

constexpr std::string_view errorDomain(X11CaptureErrorCode) { return kX11CaptureErrorDomain; }

} // namespace pravex::x11
