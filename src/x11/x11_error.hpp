#pragma once
// The errors of the X11 layer itself: reaching the server and what every
// backend needs of it. Backends add errors of their own domain for what only
// they do (a capture that lost its monitor, a framebuffer that cannot grow)
// and pass these on unchanged.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace pravex::x11 {

inline constexpr const char* kX11ErrorDomain = "X11Error";

enum class X11ErrorCode : std::int64_t {
    cannotConnect = 0,    // no server on that display, or it refused us
    noScreen = 1,         // the display names a screen the server does not have
    missingExtension = 2, // an extension, or the version of it we need, is absent
    connectionLost = 3,   // the connection broke after it was open
    requestFailed = 4,    // the server answered a request with an error
};

constexpr std::string_view errorDomain(X11ErrorCode) { return kX11ErrorDomain; }

} // namespace pravex::x11
