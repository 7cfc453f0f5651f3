#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "gnome/screen_cast_streams.hpp"
#include "media/gnome/gnome_capture_platform.hpp"
#include "session/linux/desktop_backends.hpp"

namespace pravex {
namespace {

// Until the pointer is read from the streams' cursor metadata: no display
// bounds (the pointer is hidden), no ticks, no picture.
class NoPointer final : public CursorPointerPlatform, public CursorRefreshPlatform {
public:
    CursorRect displayBounds(std::uint32_t) override { return {}; }
    PointerReading readPointer() override { return {}; }
    void startInputMonitor(std::function<void()>) override {}
    void stopInputMonitor() override {}
    std::unique_ptr<CursorDisplayLink> makeDisplayLink(std::uint32_t, std::function<void()>) override {
        return nullptr;
    }
};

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
    std::shared_ptr<CursorPointerPlatform> makeCursorPointerPlatform() override { return pointer_; }
    std::shared_ptr<CursorRefreshPlatform> makeCursorRefreshPlatform() override { return pointer_; }
    std::shared_ptr<CursorImagePlatform> makeCursorImagePlatform() override { return nullptr; }

private:
    std::shared_ptr<gnome::ScreenCastStreams> streams_ = std::make_shared<gnome::ScreenCastStreams>();
    std::shared_ptr<NoPointer> pointer_ = std::make_shared<NoPointer>();
};

} // namespace

std::unique_ptr<DesktopBackends> makeGnomeDesktopBackends() { return std::make_unique<GnomeDesktopBackends>(); }

} // namespace pravex
