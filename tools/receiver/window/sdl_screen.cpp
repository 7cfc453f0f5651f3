#include "window/sdl_screen.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <xcb/xcb.h>
// Xlib, through SDL_syswm.h, names a type with a macro.
#undef Status

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "window/display_geometry.hpp"

namespace pravex::receiver {

namespace {

Error windowError(std::string what) { return makeError(VideoWindowError::failed, std::move(what)); }

// The desktop's Xft.dpi, read from the root window's resource database.
std::optional<double> desktopDpi() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::optional<double> dpi;
    if (connection && !xcb_connection_has_error(connection)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        auto cookie =
            xcb_get_property(connection, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16);
        if (auto* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
            auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
            std::string_view text(static_cast<const char*>(xcb_get_property_value(reply)), length);
            dpi = xftDpiFromResources(text);
            std::free(reply);
        }
    }
    if (connection) xcb_disconnect(connection);
    return dpi;
}

// Whether the current OpenGL context is a CPU rasteriser.
bool softwareOpenGL() {
    using GetString = const unsigned char* (*)(unsigned int);
    auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    if (!getString) return false;
    constexpr unsigned int kRenderer = 0x1F01; // GL_RENDERER
    const auto* name = reinterpret_cast<const char*>(getString(kRenderer));
    if (!name) return false;
    std::string_view renderer(name);
    return renderer.find("llvmpipe") != std::string_view::npos || renderer.find("softpipe") != std::string_view::npos ||
           renderer.find("Software Rasterizer") != std::string_view::npos;
}

} // namespace

Result<std::unique_ptr<SdlScreen>> SdlScreen::open(const Request& request) {
    std::unique_ptr<SdlScreen> screen(new SdlScreen());
    // On failure the screen closes what was opened, in reverse order.
    if (auto status = screen->setUp(request); !status) return status.error();
    return screen;
}

SdlScreen::~SdlScreen() {
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (videoStarted_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

Status SdlScreen::setUp(const Request& request) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return windowError(fmt::format("no display for the window: {}", SDL_GetError()));
    }
    videoStarted_ = true;

    const int displays = SDL_GetNumVideoDisplays();
    if (request.monitorName) {
        display_ = -1;
        std::string names;
        for (int i = 0; i < displays; ++i) {
            const char* name = SDL_GetDisplayName(i);
            if (name && *request.monitorName == name) display_ = i;
            names += fmt::format("{}{}", names.empty() ? "" : ", ", name ? name : "?");
        }
        if (display_ < 0)
            return windowError(fmt::format("no monitor named {} (there are: {})", *request.monitorName, names));
    }
    scale_ = request.scale ? *request.scale : scaleFromDpi(desktopDpi());

    SDL_Rect bounds{0, 0, 1280, 720};
    SDL_GetDisplayUsableBounds(display_, &bounds);
    Uint32 flags = SDL_WINDOW_RESIZABLE;
    int width = std::min(1280, bounds.w), height = std::min(720, bounds.h);
    if (request.monitorName) {
        SDL_GetDisplayBounds(display_, &bounds);
        flags = SDL_WINDOW_BORDERLESS;
        width = bounds.w;
        height = bounds.h;
    }
    window_ = SDL_CreateWindow(request.title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(display_),
                               SDL_WINDOWPOS_CENTERED_DISPLAY(display_), width, height, flags);
    if (!window_) return windowError(fmt::format("cannot create the window: {}", SDL_GetError()));
    if (request.monitorName) {
        SDL_SetWindowPosition(window_, bounds.x, bounds.y);
        SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
    }
    // BT.709, limited range: what the sender's encoder writes.
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (!renderer_) return windowError(fmt::format("no renderer for the window: {}", SDL_GetError()));
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer_, &info);
    // OpenGL without a GPU (Mesa's llvmpipe) costs more CPU per frame than
    // SDL's own software renderer. Use the cheaper one unless the user
    // chose a driver (SDL_RENDER_DRIVER). SDL would otherwise put the
    // software renderer's window surface on an OpenGL texture of its own
    // (llvmpipe again, drawing every frame a second time): the surface goes
    // to the X server through shared memory instead, about 3 against 25 ms
    // a present at 1920x1080 (bench/receiver). Without a GPU there is no
    // vsync to wait for, and SDL would sleep a refresh interval instead:
    // presents do not ask for it.
    if (!SDL_GetHint(SDL_HINT_RENDER_DRIVER) && std::string_view(info.name ? info.name : "") == "opengl" &&
        softwareOpenGL()) {
        SDL_DestroyRenderer(renderer_);
        if (!SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION)) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer_) return windowError(fmt::format("no renderer for the window: {}", SDL_GetError()));
        SDL_GetRendererInfo(renderer_, &info);
    }
    rendererName_ = info.name ? info.name : "?";
    vsync_ = (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
    // Filtered scaling is free on a GPU; SDL's software renderer does it
    // about ten times slower than nearest-pixel scaling, which it then uses.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, rendererName_ == "software" ? "nearest" : "linear");
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(window_, &wm) && wm.subsystem == SDL_SYSWM_X11) x11WindowId_ = wm.info.x11.window;
    return Ok{};
}

ReceiverDisplayMetrics SdlScreen::currentMetrics() const {
    int display = SDL_GetWindowDisplayIndex(window_);
    if (display < 0) display = display_;
    SDL_Rect area{0, 0, 0, 0};
    SDL_GetDisplayBounds(display, &area);
    SDL_DisplayMode mode{};
    std::optional<double> refresh;
    if (SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) refresh = mode.refresh_rate;
    return metricsForMonitor(area.w, area.h, scale_, refresh);
}

} // namespace pravex::receiver
