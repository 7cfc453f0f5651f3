#pragma once
// Our virtual monitor platform on a private GNOME session
// (private_gnome_session.hpp), entering each monitor's stream in the
// registry given, as the program's GNOME backends share it.

#include <memory>

#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "gnome/screen_cast_streams.hpp"
#include "support/private_gnome_session.hpp"

namespace pravex::testing {

inline std::unique_ptr<GnomeVirtualMonitorPlatform>
makeGnomeMonitorPlatform(const PrivateGnomeSession& session, std::shared_ptr<gnome::ScreenCastStreams> streams) {
    GnomeVirtualMonitorPlatform::Options options;
    options.busAddress = session.busAddress();
    options.pipewireRemote = session.pipewireRemote();
    options.streams = std::move(streams);
    return std::make_unique<GnomeVirtualMonitorPlatform>(std::move(options));
}

} // namespace pravex::testing
