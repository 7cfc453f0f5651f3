#pragma once
// The SDL window and renderer the receiver's window draws with: a window on
// the first monitor, or full screen on a named RandR monitor, and the
// renderer that costs the least CPU on this machine. Holds SDL's video
// subsystem while it lives. Used only on the window's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/network_protocol.hpp"

struct SDL_Window;
struct SDL_Renderer;

namespace pravex::receiver {

enum class VideoWindowError : std::int64_t { failed = 1 };
constexpr std::string_view errorDomain(VideoWindowError) { return "VideoWindow"; }

class SdlScreen {
public:
    struct Request {
        std::string title;
        // Full screen on this RandR monitor; a window on the first one otherwise.
        std::optional<std::string> monitorName;
        // None: the desktop's Xft.dpi / 96, rounded to 1 or 2.
        std::optional<double> scale;
    };

    // Fails when there is no display, no such monitor, no window or no
    // renderer.
    static Result<std::unique_ptr<SdlScreen>> open(const Request& request);
    ~SdlScreen();
    SdlScreen(const SdlScreen&) = delete;
    SdlScreen& operator=(const SdlScreen&) = delete;

    SDL_Window* window() const { return window_; }
    SDL_Renderer* renderer() const { return renderer_; }
    // The SDL display the window was opened on.
    int display() const { return display_; }
    // The desktop's scale (pixels per point).
    double scale() const { return scale_; }
    // Which renderer SDL chose ("opengl", "software", ...).
    const std::string& rendererName() const { return rendererName_; }
    bool presentsWithVsync() const { return vsync_; }
    // The window's X11 id; 0 when it is not an X11 window.
    std::uint64_t x11WindowId() const { return x11WindowId_; }

    // The metrics of the monitor the window is on now.
    ReceiverDisplayMetrics currentMetrics() const;

private:
    SdlScreen() = default;
    Status setUp(const Request& request);

    bool videoStarted_ = false;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    int display_ = 0;
    double scale_ = 1;
    std::string rendererName_;
    bool vsync_ = false;
    std::uint64_t x11WindowId_ = 0;
};

} // namespace pravex::receiver
