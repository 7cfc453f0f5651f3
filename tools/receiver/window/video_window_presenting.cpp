#include "window/video_window.hpp"

#include <SDL2/SDL.h>

#include <utility>

#include "base/log.hpp"
#include "window/sdl_screen.hpp"
#include "window/waiting_message.hpp"

// The window's thread: SDL's events, and the newest decoded picture
// uploaded, drawn (with the pointer above it) and presented.

namespace pravex::receiver {

struct VideoWindow::Sdl {
    // First, so that it closes last: the textures go before their renderer.
    std::unique_ptr<SdlScreen> screen;
    SDL_Texture* texture = nullptr; // the picture
    Uint32 textureFormat = 0;
    int textureWidth = 0, textureHeight = 0;
    PointerSprite pointerSprite;
    PointerPosition pointer;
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
    bool closeReported = false;

    ~Sdl() {
        if (texture) SDL_DestroyTexture(texture);
    }

    // The picture into the streaming texture, remade when the format or the
    // size changes.
    bool upload(const DecodedPicture& picture) {
        auto planes = picture.yuv420Planes();
        const Uint32 format = planes ? SDL_PIXELFORMAT_IYUV : SDL_PIXELFORMAT_RGB24;
        const int w = static_cast<int>(picture.width()), h = static_cast<int>(picture.height());
        if (!texture || textureFormat != format || textureWidth != w || textureHeight != h) {
            if (texture) SDL_DestroyTexture(texture);
            texture = SDL_CreateTexture(screen->renderer(), format, SDL_TEXTUREACCESS_STREAMING, w, h);
            textureFormat = format;
            textureWidth = w;
            textureHeight = h;
            if (!texture) {
                log::linef("[Receiver] Cannot make a {}x{} texture: {}", w, h, SDL_GetError());
                return false;
            }
        }
        if (planes) {
            return SDL_UpdateYUVTexture(texture, nullptr, (*planes)[0].data, (*planes)[0].stride, (*planes)[1].data,
                                        (*planes)[1].stride, (*planes)[2].data, (*planes)[2].stride) == 0;
        }
        auto rgb = picture.toRGB();
        return rgb && SDL_UpdateTexture(texture, nullptr, rgb->pixels.data(), w * 3) == 0;
    }

    // A window (not full screen) takes the picture's native size when a
    // picture of a new size arrives, as far as the monitor allows.
    void sizeWindowFor(const DecodedPicture& picture, bool fullScreen) {
        std::pair size{picture.width(), picture.height()};
        if (fullScreen || size == sizedFor) return;
        sizedFor = size;
        int display = SDL_GetWindowDisplayIndex(screen->window());
        SDL_Rect usable{0, 0, 0, 0};
        if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &usable) != 0) return;
        auto fit = fitPicture(size.first, size.second, usable.w, usable.h);
        if (fit.width > 0)
            SDL_SetWindowSize(screen->window(), static_cast<int>(fit.width), static_cast<int>(fit.height));
    }
};

void VideoWindow::run(std::promise<Status>* ready) {
    // SDL keeps per-thread data (its error text) that it frees by itself
    // only on threads it started.
    struct ThreadDataCleanup {
        ~ThreadDataCleanup() { SDL_TLSCleanup(); }
    } threadDataCleanup;
    auto screen = SdlScreen::open(SdlScreen::Request{settings_.title, settings_.monitorName, settings_.scale});
    if (!screen) {
        ready->set_value(screen.error());
        return;
    }
    auto sdl = std::make_unique<Sdl>();
    sdl->screen = std::move(*screen);
    rendererName_ = sdl->screen->rendererName();
    windowId_ = sdl->screen->x11WindowId();
    wakeEventType_ = SDL_RegisterEvents(1);
    {
        std::lock_guard lock(mutex_);
        metrics_ = sdl->screen->currentMetrics();
    }
    const char* monitor = SDL_GetDisplayName(sdl->screen->display());
    log::linef("[Receiver] Window open on monitor {} ({} renderer{}), scale {:g}, X11 window {:#x}",
               monitor ? monitor : "?", rendererName_, sdl->screen->presentsWithVsync() ? ", vsync" : "",
               sdl->screen->scale(), windowId_);
    ready->set_value(Ok{});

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
            handleEvent(*sdl, event);
            while (SDL_PollEvent(&event))
                handleEvent(*sdl, event);
        }
        if (stopping_) break;
        takeShared(*sdl);
        if (sdl->pending || sdl->dirty || (sdl->pointerDirty && settings_.clock->uptimeNanoseconds() >= pointerDue())) {
            draw(*sdl);
        }
    }
    sdl.reset();
}

void VideoWindow::handleEvent(Sdl& sdl, const SDL_Event& event) {
    if (event.type == wakeEventType_) {
        wakePending_ = false;
    } else if (event.type == SDL_QUIT) {
        if (!sdl.closeReported && settings_.onCloseRequested) settings_.onCloseRequested();
        sdl.closeReported = true;
    } else if (event.type == SDL_WINDOWEVENT) {
        switch (event.window.event) {
        case SDL_WINDOWEVENT_MOVED:
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: {
            auto metrics = sdl.screen->currentMetrics();
            bool changed = false;
            {
                std::lock_guard lock(mutex_);
                changed = !(metrics_ == metrics);
                metrics_ = metrics;
            }
            if (changed && settings_.onDisplayMetrics) settings_.onDisplayMetrics(metrics);
            sdl.dirty = true;
            break;
        }
        default:
            sdl.dirty = true;
            break;
        }
    } else if (event.type == SDL_DISPLAYEVENT) {
        sdl.dirty = true;
    }
}

// What the other threads left for this one: the newest decoded picture,
// whether a sender is there, and the pointer.
void VideoWindow::takeShared(Sdl& sdl) {
    std::lock_guard lock(mutex_);
    if (sdl.waiting != senderGone_) sdl.dirty = true;
    sdl.waiting = senderGone_;
    const bool pointerPictureChanged = sdl.pointerSprite.setPicture(pointerPicture_);
    if (!(sdl.pointer == pointer_) || pointerPictureChanged) sdl.pointerDirty = true;
    sdl.pointer = pointer_;
    if (decoded_) {
        sdl.pending = std::move(decoded_->picture);
        sdl.pendingInfo = decoded_->info;
        sdl.pendingStream = decoded_->stream;
        sdl.pendingKeyFrame = decoded_->isKeyFrame;
        sdl.pendingDecodedNanoseconds = decoded_->decodedNanoseconds;
        decoded_.reset();
    }
}

void VideoWindow::draw(Sdl& sdl) {
    SDL_Renderer* renderer = sdl.screen->renderer();
    const Clock& clock = *settings_.clock;
    const std::uint64_t start = clock.uptimeNanoseconds();
    bool fresh = sdl.pending != nullptr;
    if (fresh) {
        sdl.sizeWindowFor(*sdl.pending, settings_.monitorName.has_value());
        if (sdl.upload(*sdl.pending)) sdl.shown = sdl.pending;
    }
    const std::uint64_t uploaded = clock.uptimeNanoseconds();
    int outputWidth = 0, outputHeight = 0;
    SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight);
    const bool picture = !sdl.waiting && sdl.shown && sdl.texture;
    const PixelRect rect =
        picture ? fitPicture(sdl.shown->width(), sdl.shown->height(), outputWidth, outputHeight) : PixelRect{};
    // A picture that covers the whole window leaves nothing to clear
    // (clearing costs a pass over every pixel in software).
    if (!picture || rect != PixelRect{0, 0, outputWidth, outputHeight}) {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
    }
    if (sdl.waiting) {
        drawWaitingMessage(renderer, outputWidth, outputHeight);
    } else if (picture) {
        SDL_Rect target{static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                        static_cast<int>(rect.height)};
        SDL_RenderCopy(renderer, sdl.texture, nullptr, &target);
        if (sdl.pointer.shown)
            sdl.pointerSprite.draw(renderer, rect, sdl.shown->width(), sdl.pointer, sdl.screen->scale());
    }
    const std::uint64_t drawn = clock.uptimeNanoseconds();
    SDL_RenderPresent(renderer);
    // With vsync the present returns once the picture is the one
    // being scanned out.
    std::uint64_t onScreen = clock.uptimeNanoseconds();
    sdl.dirty = false;
    sdl.pointerDirty = false;
    sdl.lastPresentNanoseconds = onScreen;
    if (fresh && sdl.shown == sdl.pending && !sdl.waiting) {
        std::lock_guard lock(mutex_);
        ++costs_.presentedFrames;
        costs_.uploadNanoseconds += uploaded - start;
        costs_.drawNanoseconds += drawn - uploaded;
        costs_.presentNanoseconds += onScreen - drawn;
        if (sdl.pendingStream == stream_) {
            presented_ = *sdl.pendingInfo;
            presented_->renderedNanoseconds = onScreen;
            presentedStream_ = sdl.pendingStream;
        }
        picture_ = sdl.shown;
        if (frameTimings_.size() >= kMaxFrameTimings) frameTimings_.pop_front();
        frameTimings_.push_back(FrameTiming{sdl.pendingInfo->frameIndex, sdl.pendingKeyFrame,
                                            sdl.pendingInfo->arrivalNanoseconds, sdl.pendingDecodedNanoseconds,
                                            onScreen});
    }
    sdl.pending.reset();
    sdl.pendingInfo.reset();
}

} // namespace pravex::receiver
