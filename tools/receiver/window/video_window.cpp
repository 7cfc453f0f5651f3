#include "window/video_window.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <xcb/xcb.h>
// Xlib, through SDL_syswm.h, names a type with a macro.
#undef Status

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "protocol/binary_wire.hpp"
#include "window/display_geometry.hpp"
#include "window/waiting_message.hpp"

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

struct VideoWindow::Sdl {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    SDL_Texture* pointerTexture = nullptr;
    std::shared_ptr<const PointerPicture> pointerPicture; // the one in pointerTexture
    PointerPosition pointer;
    Uint32 textureFormat = 0;
    int textureWidth = 0, textureHeight = 0;
    int display = 0;
    double scale = 1;
    // What is on screen, and what should be.
    std::shared_ptr<const DecodedPicture> shown;
    std::optional<RenderedFrameInfo> pendingInfo; // decoded, not yet presented
    std::shared_ptr<const DecodedPicture> pending;
    std::uint64_t pendingStream = 0;
    bool pendingKeyFrame = false;
    std::uint64_t pendingDecodedNanoseconds = 0;
    std::pair<std::int64_t, std::int64_t> sizedFor{0, 0};
    bool dirty = true;
    // Only the pointer changed: redrawn at most once a refresh interval,
    // so that a pointer faster than the screen costs no more presents than
    // the screen shows.
    bool pointerDirty = false;
    std::uint64_t lastPresentNanoseconds = 0;
    std::uint64_t refreshNanoseconds = 1'000'000'000 / 60;
    bool waiting = true;

    ~Sdl() {
        if (texture) SDL_DestroyTexture(texture);
        if (pointerTexture) SDL_DestroyTexture(pointerTexture);
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
    }
};

VideoWindow::VideoWindow(Settings settings)
    : settings_(std::move(settings)), pointerPicture_(std::make_shared<PointerPicture>(defaultPointerPicture())) {}

VideoWindow::PointerPicture VideoWindow::defaultPointerPicture() {
    // X: edge, o: fill, blank: transparent.
    static constexpr const char* kArrow[] = {
        "X           ", "XX          ", "XoX         ", "XooX        ", "XoooX       ", "XooooX      ", "XoooooX     ",
        "XooooooX    ", "XoooooooX   ", "XooooooooX  ", "XoooooooooX ", "XooooooXXXXX", "XoooXooX    ", "XooXXooX    ",
        "XoX  XooX   ", "XX   XooX   ", "X     XooX  ", "      XooX  ", "       XX   ",
    };
    PointerPicture picture;
    picture.width = 12;
    picture.height = static_cast<int>(std::size(kArrow));
    picture.rgba.reserve(std::size_t(picture.width) * picture.height * 4);
    for (const char* row : kArrow) {
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t value = row[x] == 'o' ? 255 : 0;
            const std::uint8_t alpha = row[x] == ' ' ? 0 : 255;
            picture.rgba.insert(picture.rgba.end(), {value, value, value, alpha});
        }
    }
    picture.geometry = PointerGeometry{double(picture.width), double(picture.height), 0, 0};
    return picture;
}

void VideoWindow::setPointerPicture(PointerPicture picture) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgba.size() != std::size_t(picture.width) * std::size_t(picture.height) * 4) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        pointerPicture_ = std::make_shared<const PointerPicture>(std::move(picture));
    }
    wake();
}

void VideoWindow::showPointerPicture(const CursorPicture& picture) {
    setPointerPicture(
        PointerPicture{static_cast<int>(picture.widthPixels), static_cast<int>(picture.heightPixels), picture.rgba,
                       PointerGeometry{picture.widthPoints, picture.heightPoints, picture.hotSpotX, picture.hotSpotY}});
}

void VideoWindow::showPointer(const PointerPosition& pointer) {
    {
        std::lock_guard lock(mutex_);
        if (pointer_ == pointer) return;
        pointer_ = pointer;
    }
    wake();
}

Result<std::unique_ptr<VideoWindow>> VideoWindow::open(Settings settings) {
    std::unique_ptr<VideoWindow> window(new VideoWindow(std::move(settings)));
    std::promise<Status> ready;
    auto started = ready.get_future();
    window->thread_ = std::thread([self = window.get(), &ready] { self->run(&ready); });
    Status status = started.get();
    if (!status) {
        window->thread_.join();
        return status.error();
    }
    window->decodeThread_ = std::thread([self = window.get()] { self->decodeLoop(); });
    return window;
}

VideoWindow::~VideoWindow() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (decodeThread_.joinable()) decodeThread_.join();
    wake();
    if (thread_.joinable()) thread_.join();
}

VideoWindow::Costs VideoWindow::costs() const {
    std::lock_guard lock(mutex_);
    return costs_;
}

std::vector<VideoWindow::FrameTiming> VideoWindow::frameTimings() const {
    std::lock_guard lock(mutex_);
    return {frameTimings_.begin(), frameTimings_.end()};
}

ReceiverDisplayMetrics VideoWindow::displayMetrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
}

std::string VideoWindow::rendererName() const { return rendererName_; }
std::uint64_t VideoWindow::x11WindowId() const { return windowId_; }

void VideoWindow::wake() {
    if (wakeEventType_ == 0 || wakePending_.exchange(true)) return;
    SDL_Event event{};
    event.type = wakeEventType_;
    SDL_PushEvent(&event);
}

void VideoWindow::startStream(std::uint64_t stream) {
    {
        std::lock_guard lock(mutex_);
        stream_ = stream;
        queue_.clear();
        resync_ = false;
        senderGone_ = false;
        decoded_.reset();
        pointer_ = PointerPosition{}; // none until the new sender tells
    }
    queueChanged_.notify_all();
    wake();
}

void VideoWindow::senderGone() {
    {
        std::lock_guard lock(mutex_);
        senderGone_ = true;
        queue_.clear();
        decoded_.reset();
    }
    wake();
}

void VideoWindow::submit(PresentableFrame frame) {
    std::optional<DecodeReport> dropped;
    {
        std::lock_guard lock(mutex_);
        if (frame.stream != stream_) return;
        if (queue_.size() >= kMaxQueuedFrames) {
            // Every queued frame is older than this one; none of them is
            // worth showing late, and skipping any breaks the references
            // of the rest.
            queue_.clear();
            resync_ = true;
            if (!frame.isKeyFrame) {
                dropped = DecodeReport{frame.stream, frame.frameIndex, DecodeReport::Kind::dropped,
                                       "the window fell behind the stream"};
            }
        }
        if (!dropped) queue_.push_back(std::move(frame));
    }
    if (dropped && onDecodeReport) onDecodeReport(*dropped);
    queueChanged_.notify_one();
}

std::optional<RenderedFrameInfo> VideoWindow::latestPresented(std::uint64_t stream) const {
    std::lock_guard lock(mutex_);
    if (presentedStream_ != stream) return std::nullopt;
    return presented_;
}

std::shared_ptr<const DecodedPicture> VideoWindow::latestPicture() const {
    std::lock_guard lock(mutex_);
    return picture_;
}

void VideoWindow::run(std::promise<Status>* ready) {
    // SDL keeps per-thread data (its error text) that it frees by itself
    // only on threads it started.
    struct ThreadDataCleanup {
        ~ThreadDataCleanup() { SDL_TLSCleanup(); }
    } threadDataCleanup;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        ready->set_value(windowError(fmt::format("no display for the window: {}", SDL_GetError())));
        return;
    }
    auto sdl = std::make_unique<Sdl>();
    auto fail = [&](std::string what) {
        sdl.reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        ready->set_value(windowError(std::move(what)));
    };

    const int displays = SDL_GetNumVideoDisplays();
    if (settings_.monitorName) {
        sdl->display = -1;
        std::string names;
        for (int i = 0; i < displays; ++i) {
            const char* name = SDL_GetDisplayName(i);
            if (name && *settings_.monitorName == name) sdl->display = i;
            names += fmt::format("{}{}", names.empty() ? "" : ", ", name ? name : "?");
        }
        if (sdl->display < 0)
            return fail(fmt::format("no monitor named {} (there are: {})", *settings_.monitorName, names));
    }
    sdl->scale = settings_.scale ? *settings_.scale : scaleFromDpi(desktopDpi());

    SDL_Rect bounds{0, 0, 1280, 720};
    SDL_GetDisplayUsableBounds(sdl->display, &bounds);
    Uint32 flags = SDL_WINDOW_RESIZABLE;
    int width = std::min(1280, bounds.w), height = std::min(720, bounds.h);
    if (settings_.monitorName) {
        SDL_GetDisplayBounds(sdl->display, &bounds);
        flags = SDL_WINDOW_BORDERLESS;
        width = bounds.w;
        height = bounds.h;
    }
    sdl->window = SDL_CreateWindow(settings_.title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(sdl->display),
                                   SDL_WINDOWPOS_CENTERED_DISPLAY(sdl->display), width, height, flags);
    if (!sdl->window) return fail(fmt::format("cannot create the window: {}", SDL_GetError()));
    if (settings_.monitorName) {
        SDL_SetWindowPosition(sdl->window, bounds.x, bounds.y);
        SDL_SetWindowFullscreen(sdl->window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    }
    // BT.709, limited range: what the sender's encoder writes.
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
    sdl->renderer = SDL_CreateRenderer(sdl->window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!sdl->renderer) sdl->renderer = SDL_CreateRenderer(sdl->window, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!sdl->renderer) sdl->renderer = SDL_CreateRenderer(sdl->window, -1, 0);
    if (!sdl->renderer) return fail(fmt::format("no renderer for the window: {}", SDL_GetError()));
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(sdl->renderer, &info);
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
        SDL_DestroyRenderer(sdl->renderer);
        if (!SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION)) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        sdl->renderer = SDL_CreateRenderer(sdl->window, -1, SDL_RENDERER_SOFTWARE);
        if (!sdl->renderer) return fail(fmt::format("no renderer for the window: {}", SDL_GetError()));
        SDL_GetRendererInfo(sdl->renderer, &info);
    }
    rendererName_ = info.name ? info.name : "?";
    // Filtered scaling is free on a GPU; SDL's software renderer does it
    // about ten times slower than nearest-pixel scaling, which it then uses.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, rendererName_ == "software" ? "nearest" : "linear");
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(sdl->window, &wm) && wm.subsystem == SDL_SYSWM_X11) windowId_ = wm.info.x11.window;
    wakeEventType_ = SDL_RegisterEvents(1);

    auto currentMetrics = [&] {
        int display = SDL_GetWindowDisplayIndex(sdl->window);
        if (display < 0) display = sdl->display;
        SDL_Rect area{0, 0, 0, 0};
        SDL_GetDisplayBounds(display, &area);
        SDL_DisplayMode mode{};
        std::optional<double> refresh;
        if (SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) refresh = mode.refresh_rate;
        return metricsForMonitor(area.w, area.h, sdl->scale, refresh);
    };
    {
        std::lock_guard lock(mutex_);
        metrics_ = currentMetrics();
    }
    log::linef("[Receiver] Window open on monitor {} ({} renderer{}), scale {:g}, X11 window {:#x}",
               SDL_GetDisplayName(sdl->display) ? SDL_GetDisplayName(sdl->display) : "?", rendererName_,
               (info.flags & SDL_RENDERER_PRESENTVSYNC) ? ", vsync" : "", sdl->scale, windowId_);
    ready->set_value(Ok{});

    bool closeReported = false;
    auto handle = [&](const SDL_Event& event) {
        if (event.type == wakeEventType_) {
            wakePending_ = false;
        } else if (event.type == SDL_QUIT) {
            if (!closeReported && settings_.onCloseRequested) settings_.onCloseRequested();
            closeReported = true;
        } else if (event.type == SDL_WINDOWEVENT) {
            switch (event.window.event) {
            case SDL_WINDOWEVENT_MOVED:
            case SDL_WINDOWEVENT_DISPLAY_CHANGED: {
                auto metrics = currentMetrics();
                bool changed = false;
                {
                    std::lock_guard lock(mutex_);
                    changed = !(metrics_ == metrics);
                    metrics_ = metrics;
                }
                if (changed && settings_.onDisplayMetrics) settings_.onDisplayMetrics(metrics);
                sdl->dirty = true;
                break;
            }
            default:
                sdl->dirty = true;
                break;
            }
        } else if (event.type == SDL_DISPLAYEVENT) {
            sdl->dirty = true;
        }
    };

    // What the other threads left for this one: the newest decoded picture,
    // whether a sender is there, and the pointer.
    auto takeShared = [&] {
        std::lock_guard lock(mutex_);
        if (sdl->waiting != senderGone_) sdl->dirty = true;
        sdl->waiting = senderGone_;
        if (!(sdl->pointer == pointer_) || sdl->pointerPicture != pointerPicture_) sdl->pointerDirty = true;
        sdl->pointer = pointer_;
        if (sdl->pointerPicture != pointerPicture_) {
            sdl->pointerPicture = pointerPicture_;
            if (sdl->pointerTexture) SDL_DestroyTexture(sdl->pointerTexture);
            sdl->pointerTexture = nullptr;
        }
        if (decoded_) {
            sdl->pending = std::move(decoded_->picture);
            sdl->pendingInfo = decoded_->info;
            sdl->pendingStream = decoded_->stream;
            sdl->pendingKeyFrame = decoded_->isKeyFrame;
            sdl->pendingDecodedNanoseconds = decoded_->decodedNanoseconds;
            decoded_.reset();
        }
    };

    auto upload = [&](const DecodedPicture& picture) -> bool {
        auto planes = picture.yuv420Planes();
        const Uint32 format = planes ? SDL_PIXELFORMAT_IYUV : SDL_PIXELFORMAT_RGB24;
        const int w = static_cast<int>(picture.width()), h = static_cast<int>(picture.height());
        if (!sdl->texture || sdl->textureFormat != format || sdl->textureWidth != w || sdl->textureHeight != h) {
            if (sdl->texture) SDL_DestroyTexture(sdl->texture);
            sdl->texture = SDL_CreateTexture(sdl->renderer, format, SDL_TEXTUREACCESS_STREAMING, w, h);
            sdl->textureFormat = format;
            sdl->textureWidth = w;
            sdl->textureHeight = h;
            if (!sdl->texture) {
                log::linef("[Receiver] Cannot make a {}x{} texture: {}", w, h, SDL_GetError());
                return false;
            }
        }
        if (planes) {
            return SDL_UpdateYUVTexture(sdl->texture, nullptr, (*planes)[0].data, (*planes)[0].stride,
                                        (*planes)[1].data, (*planes)[1].stride, (*planes)[2].data,
                                        (*planes)[2].stride) == 0;
        }
        auto rgb = picture.toRGB();
        return rgb && SDL_UpdateTexture(sdl->texture, nullptr, rgb->pixels.data(), w * 3) == 0;
    };

    // A window (not full screen) takes the picture's native size when a
    // picture of a new size arrives, as far as the monitor allows.
    auto sizeWindowFor = [&](const DecodedPicture& picture) {
        std::pair size{picture.width(), picture.height()};
        if (settings_.monitorName || size == sdl->sizedFor) return;
        sdl->sizedFor = size;
        int display = SDL_GetWindowDisplayIndex(sdl->window);
        SDL_Rect usable{0, 0, 0, 0};
        if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &usable) != 0) return;
        auto fit = fitPicture(size.first, size.second, usable.w, usable.h);
        if (fit.width > 0) SDL_SetWindowSize(sdl->window, static_cast<int>(fit.width), static_cast<int>(fit.height));
    };

    // The pointer above the picture shown in the given rectangle.
    auto drawPointer = [&](const PixelRect& shown, std::int64_t streamWidth) {
        if (!sdl->pointerPicture) return;
        const PointerPicture& picture = *sdl->pointerPicture;
        if (!sdl->pointerTexture) {
            sdl->pointerTexture = SDL_CreateTexture(sdl->renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC,
                                                    picture.width, picture.height);
            if (!sdl->pointerTexture) return;
            SDL_UpdateTexture(sdl->pointerTexture, nullptr, picture.rgba.data(), picture.width * 4);
            SDL_SetTextureBlendMode(sdl->pointerTexture, SDL_BLENDMODE_BLEND);
        }
        auto place = placePointer(shown, streamWidth, sdl->pointer.normalizedX, sdl->pointer.normalizedY,
                                  picture.geometry, sdl->scale);
        SDL_Rect target{static_cast<int>(place.x), static_cast<int>(place.y), static_cast<int>(place.width),
                        static_cast<int>(place.height)};
        SDL_RenderCopy(sdl->renderer, sdl->pointerTexture, nullptr, &target);
    };

    auto draw = [&] {
        const Clock& clock = *settings_.clock;
        const std::uint64_t start = clock.uptimeNanoseconds();
        bool fresh = sdl->pending != nullptr;
        if (fresh) {
            sizeWindowFor(*sdl->pending);
            if (upload(*sdl->pending)) sdl->shown = sdl->pending;
        }
        const std::uint64_t uploaded = clock.uptimeNanoseconds();
        int outputWidth = 0, outputHeight = 0;
        SDL_GetRendererOutputSize(sdl->renderer, &outputWidth, &outputHeight);
        const bool picture = !sdl->waiting && sdl->shown && sdl->texture;
        const PixelRect rect =
            picture ? fitPicture(sdl->shown->width(), sdl->shown->height(), outputWidth, outputHeight) : PixelRect{};
        // A picture that covers the whole window leaves nothing to clear
        // (clearing costs a pass over every pixel in software).
        if (!picture || rect != PixelRect{0, 0, outputWidth, outputHeight}) {
            SDL_SetRenderDrawColor(sdl->renderer, 0, 0, 0, 255);
            SDL_RenderClear(sdl->renderer);
        }
        if (sdl->waiting) {
            drawWaitingMessage(sdl->renderer, outputWidth, outputHeight);
        } else if (picture) {
            SDL_Rect target{static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                            static_cast<int>(rect.height)};
            SDL_RenderCopy(sdl->renderer, sdl->texture, nullptr, &target);
            if (sdl->pointer.shown) drawPointer(rect, sdl->shown->width());
        }
        const std::uint64_t drawn = clock.uptimeNanoseconds();
        SDL_RenderPresent(sdl->renderer);
        // With vsync the present returns once the picture is the one
        // being scanned out.
        std::uint64_t onScreen = clock.uptimeNanoseconds();
        sdl->dirty = false;
        sdl->pointerDirty = false;
        sdl->lastPresentNanoseconds = onScreen;
        if (fresh && sdl->shown == sdl->pending && !sdl->waiting) {
            std::lock_guard lock(mutex_);
            ++costs_.presentedFrames;
            costs_.uploadNanoseconds += uploaded - start;
            costs_.drawNanoseconds += drawn - uploaded;
            costs_.presentNanoseconds += onScreen - drawn;
            if (sdl->pendingStream == stream_) {
                presented_ = *sdl->pendingInfo;
                presented_->renderedNanoseconds = onScreen;
                presentedStream_ = sdl->pendingStream;
            }
            picture_ = sdl->shown;
            if (frameTimings_.size() >= kMaxFrameTimings) frameTimings_.pop_front();
            frameTimings_.push_back(FrameTiming{sdl->pendingInfo->frameIndex, sdl->pendingKeyFrame,
                                                sdl->pendingInfo->arrivalNanoseconds, sdl->pendingDecodedNanoseconds,
                                                onScreen});
        }
        sdl->pending.reset();
        sdl->pendingInfo.reset();
    };

    if (metrics_.refreshRateHz && *metrics_.refreshRateHz > 0)
        sdl->refreshNanoseconds = static_cast<std::uint64_t>(1e9 / *metrics_.refreshRateHz);
    // When a pointer-only redraw is due.
    auto pointerDue = [&] { return sdl->lastPresentNanoseconds + sdl->refreshNanoseconds; };
    while (!stopping_) {
        int timeoutMilliseconds = 250;
        if (sdl->pointerDirty) {
            const std::uint64_t now = settings_.clock->uptimeNanoseconds();
            const std::uint64_t due = pointerDue();
            timeoutMilliseconds = due > now ? static_cast<int>((due - now + 999'999) / 1'000'000) : 0;
        }
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, timeoutMilliseconds)) {
            handle(event);
            while (SDL_PollEvent(&event))
                handle(event);
        }
        if (stopping_) break;
        takeShared();
        if (sdl->pending || sdl->dirty || (sdl->pointerDirty && settings_.clock->uptimeNanoseconds() >= pointerDue())) {
            draw();
        }
    }
    sdl.reset();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void VideoWindow::decodeLoop() {
    std::unique_ptr<FrameDecoder> decoder;
    std::uint64_t decoderStream = 0;
    bool awaitingKeyFrame = true;
    for (;;) {
        std::deque<PresentableFrame> frames;
        bool resync = false;
        {
            std::unique_lock lock(mutex_);
            queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            frames.swap(queue_);
            std::swap(resync, resync_);
        }
        if (resync) awaitingKeyFrame = true;
        // Every frame is decoded (the next ones refer to it). Each picture
        // goes to the window as soon as it is decoded, without waiting for
        // the frames queued after it; the window takes only the newest.
        for (auto& frame : frames) {
            if (frame.stream != decoderStream) {
                decoderStream = frame.stream;
                decoder = settings_.decoders ? settings_.decoders() : nullptr;
                awaitingKeyFrame = true;
            }
            DecodeReport report{frame.stream, frame.frameIndex, DecodeReport::Kind::decoded, {}};
            auto parsed = BinaryFrameWire::parse(frame.body);
            if (awaitingKeyFrame && !frame.isKeyFrame) {
                report.kind = DecodeReport::Kind::skippedAwaitingKeyFrame;
            } else if (!decoder || !parsed) {
                report.kind = DecodeReport::Kind::failed;
                report.reason = decoder ? parsed.error().description() : "no decoder";
                awaitingKeyFrame = true;
            } else {
                const std::uint64_t start = settings_.clock->uptimeNanoseconds();
                auto picture = decoder->decode(*parsed);
                const std::uint64_t decodedAt = settings_.clock->uptimeNanoseconds();
                if (!picture || !*picture) {
                    report.kind = DecodeReport::Kind::failed;
                    report.reason = picture ? "no picture" : picture.error().description();
                    awaitingKeyFrame = true;
                } else {
                    awaitingKeyFrame = false;
                    {
                        std::lock_guard lock(mutex_);
                        ++costs_.decodedFrames;
                        costs_.decodeNanoseconds += decodedAt - start;
                        if (frame.stream == stream_) {
                            if (decoded_) ++costs_.overtakenFrames;
                            decoded_ = Decoded{*picture,
                                               RenderedFrameInfo{frame.frameIndex, frame.senderTimestampNanoseconds,
                                                                 frame.senderEncodeTimestampNanoseconds,
                                                                 frame.arrivalNanoseconds, 0},
                                               frame.stream, frame.isKeyFrame, decodedAt};
                        }
                    }
                    wake();
                }
                if (report.kind != DecodeReport::Kind::decoded) {
                    std::lock_guard lock(mutex_);
                    costs_.decodeNanoseconds += decodedAt - start;
                }
            }
            if (onDecodeReport) onDecodeReport(report);
        }
    }
}

} // namespace pravex::receiver
