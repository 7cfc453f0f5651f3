/*
 * Gathers this session's facts from environment variables and, where these point to Wayland, a
 * session-bus query, then lets chooseDesktopFacilities() pick the desktop kind and builds its
 * backends. Facts and choice are returned along with the backends.
 */
#include <cstdlib>

#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "gnome/dbus_connection.hpp"
#include "session/linux/desktop_backends.hpp"

namespace pravex {
namespace {

// An unset variable gives a null pointer, from which no std::string may be built; unset and empty
// therefore look alike to the caller.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

DesktopFacts readDesktopFacts() {
    DesktopFacts facts;
    facts.waylandDisplay = variable("WAYLAND_DISPLAY");
    facts.sessionType = variable("XDG_SESSION_TYPE");
    facts.display = variable("DISPLAY");
    // The bus matters only in a Wayland session; elsewhere it is not asked.
    if (!facts.waylandDisplay.empty() || facts.sessionType == "wayland") {
        // When the bus cannot be opened, mutterScreenCastOnBus keeps its default.
        if (auto bus = gnome::DBusConnection::open())
            facts.mutterScreenCastOnBus = (*bus)->hasOwner(GnomeVirtualMonitorPlatform::screenCastName);
    }
    return facts;
}

ChosenDesktop chooseDesktop() {
    ChosenDesktop chosen;
    chosen.facts = readDesktopFacts();
    chosen.choice = chooseDesktopFacilities(chosen.facts);
    switch (chosen.choice.facilities) {
    case DesktopFacilities::gnome:
        chosen.backends = makeGnomeDesktopBackends();
        break;
    case DesktopFacilities::x11:
        chosen.backends = makeX11DesktopBackends();
        break;
    // backends stays null, so callers must check it before use.
    case DesktopFacilities::none:
        break;
    }
    return chosen;
}

} // namespace pravex
