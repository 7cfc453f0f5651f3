#pragma once
// Which display a Qt screen shows. On X11 a display's ID is the name atom of
// its RandR monitor, and Qt names each screen after that monitor, so the ID
// is the atom of the screen's name on Qt's own connection.
//
// Threads: the GUI thread (it uses Qt's connection to the X server).

#include <cstdint>
#include <functional>
#include <optional>

class QScreen;

namespace pravex {

// A screen's display ID; none when it cannot be told.
using ScreenDisplayIDFunction = std::function<std::optional<std::uint32_t>(const QScreen*)>;

// The X11 answer: none for a null screen, on a platform other than xcb, or
// when the server knows no atom of that name (the lookup never makes one).
std::optional<std::uint32_t> x11ScreenDisplayID(const QScreen* screen);

} // namespace pravex
