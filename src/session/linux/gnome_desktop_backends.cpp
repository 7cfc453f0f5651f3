#include "cursor/gnome/gnome_cursor_image_platform.hpp"
#include "cursor/gnome/gnome_pointer_platform.hpp"
#include "cursor/gnome/gnome_refresh_platform.hpp"
#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "gnome/screen_cast_streams.hpp"
#include "media/gnome/gnome_capture_platform.hpp"
#include "session/linux/desktop_backends.hpp"

namespace pravex {
namespace {

// Every facility reads the same registry of our monitors' streams: the
// monitor platform enters each stream it makes, capture and the pointer find
// it there by display ID.
class GnomeDesktopBackends final : public DesktopBackends {
public:
    std::shared_ptr<CapturePlatform> makeCapturePlatform() override {
        return std::make_shared<gnome::GnomeCapturePlatform>(streams_);
    }
    std::unique_ptr<VirtualMonitorPlatform> makeVirtualMonitorPlatform() override {
        GnomeVirtualMonitorPlatform::Options options;
        options.streams = streams_;
        return std::make_unique<GnomeVirtualMonitorPlatform>(std::move(options));
    }
    std::shared_ptr<CursorPointerPlatform> makeCursorPointerPlatform() override {
        return std::make_shared<gnome::GnomePointerPlatform>(streams_);
    }
    std::shared_ptr<CursorRefreshPlatform> makeCursorRefreshPlatform() override {
        return std::make_shared<gnome::GnomeRefreshPlatform>(streams_);
    }
    std::shared_ptr<CursorImagePlatform> makeCursorImagePlatform() override {
        return std::make_shared<gnome::GnomeCursorImagePlatform>(streams_);
    }
    // A screen is named after its monitor's connector.
    std::optional<std::uint32_t> displayOfScreenNamed(const std::string& name) override {
        return streams_->displayNamed(name);
    }

private:
    std::shared_ptr<gnome::ScreenCastStreams> streams_ = std::make_shared<gnome::ScreenCastStreams>();
};

} // namespace

std::unique_ptr<DesktopBackends> makeGnomeDesktopBackends() { return std::make_unique<GnomeDesktopBackends>(); }

} // namespace pravex
