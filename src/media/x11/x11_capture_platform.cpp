#include "media/x11/x11_capture_platform.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/x11/cursor_overlay.hpp"
#include "media/x11/nv12_buffer_pool.hpp"
#include "media/x11/nv12_converter.hpp"
#include "media/x11/swscale_converter.hpp"

namespace pravex::x11 {

namespace {

Error captureError(X11CaptureErrorCode code, std::string text) {
    return Error(kX11CaptureErrorDomain, static_cast<std::int64_t>(code), std::move(text));
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

std::string shownName(const std::string& displayName) {
    if (!displayName.empty()) return displayName;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "(DISPLAY not set)";
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

bool intersects(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

Rect clipped(const Rect& r, int rootWidth, int rootHeight) {
    Rect out;
    out.x = std::clamp(r.x, 0, rootWidth);
    out.y = std::clamp(r.y, 0, rootHeight);
    out.width = std::clamp(r.x + r.width, 0, rootWidth) - out.x;
    out.height = std::clamp(r.y + r.height, 0, rootHeight) - out.y;
    return out;
}

// An open connection with its default screen.
struct Display {
    Connection connection;
    xcb_screen_t* screen = nullptr;
};

Result<Display> openDisplay(const std::string& displayName) {
    int screenNumber = 0;
    Connection connection(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
    if (int error = xcb_connection_has_error(connection.get())) {
        return captureError(
            X11CaptureErrorCode::cannotConnect,
            fmt::format("Cannot connect to the X server on display {} (xcb error {})", shownName(displayName), error));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0) {
        return captureError(
            X11CaptureErrorCode::cannotConnect,
            fmt::format("The X server on display {} has no screen {}", shownName(displayName), screenNumber));
    }
    Display display;
    display.screen = it.data;
    display.connection = std::move(connection);
    return display;
}

Status requireRandr15(xcb_connection_t* c, const std::string& displayName) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    Reply<xcb_randr_query_version_reply_t> version;
    if (ext && ext->present) version.reset(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
        return captureError(X11CaptureErrorCode::missingExtension,
                            fmt::format("The X server on display {} lacks RandR 1.5 monitors", shownName(displayName)));
    }
    return Ok{};
}

struct Monitor {
    std::uint32_t name = 0;
    bool primary = false;
    Rect rect;
};

std::optional<std::vector<Monitor>> listMonitors(xcb_connection_t* c, xcb_window_t root) {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!reply) return std::nullopt;
    std::vector<Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        monitors.push_back(Monitor{it.data->name, it.data->primary != 0,
                                   Rect{it.data->x, it.data->y, it.data->width, it.data->height}});
    }
    // The primary monitor is the main display and comes first.
    std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    return monitors;
}

// A System V shared-memory segment attached to us and to the X server.
class ShmSegment {
public:
    static Result<std::unique_ptr<ShmSegment>> create(xcb_connection_t* c, std::size_t size) {
        auto segment = std::make_unique<ShmSegment>();
        segment->connection_ = c;
        segment->size_ = size;
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            return captureError(X11CaptureErrorCode::sharedMemory,
                                fmt::format("Cannot allocate {} bytes of shared memory", size));
        }
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return captureError(X11CaptureErrorCode::sharedMemory, "Cannot map shared memory");
        }
        segment->address_ = static_cast<std::uint8_t*>(address);
        segment->seg_ = xcb_generate_id(c);
        Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, segment->seg_, id, 0)));
        // Marked for removal now: the kernel frees it once both sides detach.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            segment->seg_ = 0;
            return captureError(X11CaptureErrorCode::sharedMemory,
                                "The X server cannot attach shared memory (is it on another machine?)");
        }
        return segment;
    }
    ~ShmSegment() {
        if (seg_ != 0) xcb_shm_detach(connection_, seg_);
        if (address_) shmdt(address_);
    }
    xcb_shm_seg_t seg() const { return seg_; }
    std::uint8_t* data() const { return address_; }
    std::size_t size() const { return size_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    std::uint8_t* address_ = nullptr;
    std::size_t size_ = 0;
};

class X11CaptureStream final : public CaptureStream {
public:
    X11CaptureStream(std::string displayName, std::uint32_t displayID, CaptureStreamConfiguration configuration,
                     std::function<void(const Error&)> onStoppedWithError)
        : displayName_(std::move(displayName)), displayID_(displayID), configuration_(configuration),
          onStoppedWithError_(std::move(onStoppedWithError)) {}

    ~X11CaptureStream() override { shutdown(); }

    Status addStreamOutput(CaptureOutputType type, std::shared_ptr<SerialQueue> queue,
                           CaptureSampleHandler handler) override {
        // Audio is never captured; an audio output simply receives nothing.
        if (type != CaptureOutputType::screen) return Ok{};
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) {
            return captureError(X11CaptureErrorCode::badState, "Outputs must be added before the stream starts");
        }
        outputQueue_ = std::move(queue);
        outputHandler_ = std::move(handler);
        return Ok{};
    }

    void startCapture(CaptureCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            if (started_) {
                if (completion) {
                    completion(captureError(X11CaptureErrorCode::badState, "The capture stream was already started"));
                }
                return;
            }
            started_ = true;
        }
        Status status = setUp();
        if (!status) {
            tearDown();
            if (completion) completion(status.error());
            return;
        }
        {
            std::lock_guard lock(mutex_);
            thread_ = std::thread([this] { run(); });
        }
        if (completion) completion(std::nullopt);
    }

    void stopCapture(CaptureCompletion completion) override {
        shutdown();
        if (completion) completion(std::nullopt);
    }

private:
    Status setUp();
    void tearDown();
    void shutdown();
    void run();
    Status prepareForMonitor(const Rect& monitor);
    // nullopt: the display is gone or the connection failed (error stored).
    std::optional<bool> refreshMonitor();
    bool consumeDamage();
    bool updateCursor();
    void deliver(CaptureSample sample);
    void fail(const Error& error);
    bool connectionFailed();

    const std::string displayName_;
    const std::uint32_t displayID_;
    const CaptureStreamConfiguration configuration_;
    const std::function<void(const Error&)> onStoppedWithError_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    bool stopRequested_ = false;
    std::thread thread_;
    std::shared_ptr<SerialQueue> outputQueue_;
    CaptureSampleHandler outputHandler_;

    // Used by the capture thread only once it runs.
    Display display_;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t damageParts_ = 0;
    std::uint8_t damageEventBase_ = 0;
    std::uint8_t randrEventBase_ = 0;
    Rect monitor_;
    int rootWidth_ = 0;
    int rootHeight_ = 0;
    std::unique_ptr<ShmSegment> shm_;
    std::unique_ptr<SwscaleNv12Converter> scaler_;
    std::shared_ptr<Nv12BufferPool> pool_;
    bool damaged_ = true;
    bool monitorsChanged_ = false;
    struct CursorState {
        int x = 0;
        int y = 0;
        std::uint32_t serial = 0;
        friend bool operator==(const CursorState&, const CursorState&) = default;
    };
    std::optional<CursorState> lastCursor_;
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor_;
};

Status X11CaptureStream::setUp() {
    auto opened = openDisplay(displayName_);
    if (!opened) return opened.error();
    display_ = std::move(opened.value());
    xcb_connection_t* c = display_.connection.get();
    rootWidth_ = display_.screen->width_in_pixels;
    rootHeight_ = display_.screen->height_in_pixels;

    auto present = [c](xcb_extension_t* ext) {
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
        return data && data->present;
    };
    if (!present(&xcb_shm_id) || !present(&xcb_damage_id) || !present(&xcb_xfixes_id)) {
        return captureError(
            X11CaptureErrorCode::missingExtension,
            fmt::format("The X server on display {} lacks MIT-SHM, DAMAGE or XFIXES", shownName(displayName_)));
    }
    if (Status randr = requireRandr15(c, displayName_); !randr) return randr;
    Reply<xcb_shm_query_version_reply_t> shmVersion(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // XFIXES must be announced before DAMAGE is used.
    Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    Reply<xcb_damage_query_version_reply_t> damageVersion(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!shmVersion || !fixesVersion || !damageVersion) {
        return captureError(
            X11CaptureErrorCode::missingExtension,
            fmt::format("The X server on display {} refused the capture extensions", shownName(displayName_)));
    }

    // Grabs are read as 32-bit little-endian BGRX.
    const xcb_setup_t* setup = xcb_get_setup(c);
    std::optional<int> bitsPerPixel;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == display_.screen->root_depth) bitsPerPixel = it.data->bits_per_pixel;
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(display_.screen); depths.rem > 0 && !visual;
         xcb_depth_next(&depths)) {
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == display_.screen->root_visual) {
                visual = v.data;
                break;
            }
        }
    }
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || bitsPerPixel != 32 || !visual ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
        return captureError(X11CaptureErrorCode::unsupportedVisual,
                            fmt::format("The X server on display {} uses a pixel layout other than 32-bit BGRX "
                                        "(depth {})",
                                        shownName(displayName_), display_.screen->root_depth));
    }

    const xcb_window_t root = display_.screen->root;
    auto monitors = listMonitors(c, root);
    if (!monitors) return captureError(X11CaptureErrorCode::connectionLost, "The X server did not list its monitors");
    auto found =
        std::find_if(monitors->begin(), monitors->end(), [this](const Monitor& m) { return m.name == displayID_; });
    if (found == monitors->end()) {
        return captureError(X11CaptureErrorCode::displayNotFound,
                            fmt::format("Display {} is not a monitor of the X server", displayID_));
    }
    if (configuration_.width < 1 || configuration_.height < 1 || configuration_.width > 16384 ||
        configuration_.height > 16384) {
        return captureError(X11CaptureErrorCode::conversion,
                            fmt::format("Unsupported capture size {}x{}", configuration_.width, configuration_.height));
    }
    pool_ = Nv12BufferPool::create(static_cast<int>(configuration_.width), static_cast<int>(configuration_.height),
                                   std::max(configuration_.queueDepth, 1));
    if (Status prepared = prepareForMonitor(found->rect); !prepared) return prepared;

    damageEventBase_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    randrEventBase_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    damageParts_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, damageParts_, 0, nullptr);
    xcb_randr_select_input(c, root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    xcb_flush(c);
    if (connectionFailed()) return captureError(X11CaptureErrorCode::connectionLost, "The X server connection failed");
    return Ok{};
}

Status X11CaptureStream::prepareForMonitor(const Rect& monitor) {
    xcb_connection_t* c = display_.connection.get();
    const Rect visible = clipped(monitor, rootWidth_, rootHeight_);
    if (visible.width < 1 || visible.height < 1) {
        return captureError(X11CaptureErrorCode::displayNotFound,
                            fmt::format("Display {} lies outside the X screen", displayID_));
    }
    const std::size_t bytes = static_cast<std::size_t>(visible.width) * static_cast<std::size_t>(visible.height) * 4;
    if (!shm_ || shm_->size() < bytes) {
        shm_.reset();
        auto segment = ShmSegment::create(c, bytes);
        if (!segment) return segment.error();
        shm_ = std::move(segment.value());
    }
    // The stream's size is the monitor's rounded down to even: that loses at
    // most a pixel column and row, which is cropped rather than resampled.
    const int outWidth = pool_->width();
    const int outHeight = pool_->height();
    const bool crop = visible.width - outWidth >= 0 && visible.width - outWidth <= 1 &&
                      visible.height - outHeight >= 0 && visible.height - outHeight <= 1;
    scaler_.reset();
    if (!crop) {
        auto scaler = SwscaleNv12Converter::create(visible.width, visible.height, outWidth, outHeight);
        if (!scaler) return scaler.error();
        scaler_ = std::move(scaler.value());
    }
    monitor_ = visible;
    damaged_ = true;
    return Ok{};
}

void X11CaptureStream::tearDown() {
    if (!display_.connection) return;
    xcb_connection_t* c = display_.connection.get();
    if (!xcb_connection_has_error(c)) {
        if (damage_ != 0) xcb_damage_destroy(c, damage_);
        if (damageParts_ != 0) xcb_xfixes_destroy_region(c, damageParts_);
    }
    shm_.reset();
    if (!xcb_connection_has_error(c)) xcb_flush(c);
    display_.connection.reset();
    damage_ = 0;
    damageParts_ = 0;
}

void X11CaptureStream::shutdown() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Stopped from its own sample path: the thread ends by itself.
            thread.detach();
            return;
        }
        thread.join();
    }
    tearDown();
}

bool X11CaptureStream::connectionFailed() { return xcb_connection_has_error(display_.connection.get()) != 0; }

void X11CaptureStream::fail(const Error& error) {
    if (onStoppedWithError_) onStoppedWithError_(error);
}

void X11CaptureStream::deliver(CaptureSample sample) {
    std::shared_ptr<SerialQueue> queue;
    CaptureSampleHandler handler;
    {
        std::lock_guard lock(mutex_);
        queue = outputQueue_;
        handler = outputHandler_;
    }
    if (!queue || !handler) return;
    queue->async([handler = std::move(handler), sample = std::move(sample)] { handler(sample); });
}

std::optional<bool> X11CaptureStream::refreshMonitor() {
    xcb_connection_t* c = display_.connection.get();
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, display_.screen->root), nullptr));
    auto monitors = listMonitors(c, display_.screen->root);
    if (!root || !monitors) {
        fail(captureError(X11CaptureErrorCode::connectionLost, "The X server connection was lost"));
        return std::nullopt;
    }
    auto found =
        std::find_if(monitors->begin(), monitors->end(), [this](const Monitor& m) { return m.name == displayID_; });
    if (found == monitors->end()) {
        fail(captureError(X11CaptureErrorCode::displayRemoved, fmt::format("Display {} was removed", displayID_)));
        return std::nullopt;
    }
    rootWidth_ = root->width;
    rootHeight_ = root->height;
    const Rect visible = clipped(found->rect, root->width, root->height);
    if (visible == monitor_) return false;
    if (Status prepared = prepareForMonitor(found->rect); !prepared) {
        fail(prepared.error());
        return std::nullopt;
    }
    return true;
}

bool X11CaptureStream::consumeDamage() {
    xcb_connection_t* c = display_.connection.get();
    xcb_damage_subtract(c, damage_, XCB_NONE, damageParts_);
    Reply<xcb_xfixes_fetch_region_reply_t> region(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, damageParts_), nullptr));
    // Without the parts, assume the monitor changed.
    if (!region) return true;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
    for (int i = 0; i < count; ++i) {
        if (intersects(monitor_, Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height})) return true;
    }
    return false;
}

// Fetches the pointer picture; true when it moved or changed over the monitor.
bool X11CaptureStream::updateCursor() {
    xcb_connection_t* c = display_.connection.get();
    cursor_.reset(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!cursor_) return false;
    CursorState state{cursor_->x - cursor_->xhot, cursor_->y - cursor_->yhot, cursor_->cursor_serial};
    const Rect now{state.x, state.y, cursor_->width, cursor_->height};
    bool changed = !lastCursor_ || !(*lastCursor_ == state);
    bool overMonitor = intersects(monitor_, now);
    if (lastCursor_) {
        overMonitor =
            overMonitor || intersects(monitor_, Rect{lastCursor_->x, lastCursor_->y, cursor_->width, cursor_->height});
    }
    lastCursor_ = state;
    return changed && overMonitor;
}

void X11CaptureStream::run() {
    using Clock = std::chrono::steady_clock;
    xcb_connection_t* c = display_.connection.get();
    double seconds = configuration_.minimumFrameInterval.seconds();
    if (!(seconds > 0)) seconds = 1.0 / 60.0;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = Clock::now();
    auto nextMonitorCheck = next + std::chrono::seconds(1);
    bool first = true;

    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_until(lock, next, [this] { return stopRequested_; });
            if (stopRequested_) return;
        }
        const auto now = Clock::now();
        next += interval;
        // After a stall, pace from now instead of catching up in a burst.
        if (next < now) next = now + interval;

        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            Reply<xcb_generic_event_t> event(raw);
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) damaged_ = true;
            if (type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEventBase_ + XCB_RANDR_NOTIFY)
                monitorsChanged_ = true;
        }
        if (connectionFailed()) {
            fail(captureError(X11CaptureErrorCode::connectionLost, "The X server connection was lost"));
            return;
        }
        // Not every monitor change announces itself; look now and then.
        if (monitorsChanged_ || now >= nextMonitorCheck) {
            monitorsChanged_ = false;
            nextMonitorCheck = now + std::chrono::seconds(1);
            auto changed = refreshMonitor();
            if (!changed) return;
            if (*changed) damaged_ = true;
        }

        bool changed = first;
        if (damaged_) {
            damaged_ = false;
            changed = consumeDamage() || changed;
        }
        if (configuration_.showsCursor) changed = updateCursor() || changed;
        if (connectionFailed()) {
            fail(captureError(X11CaptureErrorCode::connectionLost, "The X server connection was lost"));
            return;
        }
        if (!changed) {
            deliver(CaptureSample{true, CaptureOutputType::screen, CaptureFrameStatus::idle, nullptr});
            continue;
        }

        auto lease = pool_->acquire();
        if (!lease) {
            // Every buffer is still downstream: skip this tick and grab the
            // change at the next one.
            damaged_ = true;
            continue;
        }
        Reply<xcb_generic_error_t> error;
        xcb_generic_error_t* rawError = nullptr;
        Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, display_.screen->root, static_cast<std::int16_t>(monitor_.x),
                              static_cast<std::int16_t>(monitor_.y), static_cast<std::uint16_t>(monitor_.width),
                              static_cast<std::uint16_t>(monitor_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->seg(),
                              0),
            &rawError));
        error.reset(rawError);
        if (!image) {
            if (connectionFailed()) {
                fail(captureError(X11CaptureErrorCode::connectionLost, "The X server connection was lost"));
                return;
            }
            // The screen changed under us (a resize in progress): look again.
            monitorsChanged_ = true;
            damaged_ = true;
            continue;
        }

        const std::int64_t sourceStride = static_cast<std::int64_t>(monitor_.width) * 4;
        if (configuration_.showsCursor && cursor_) {
            CursorPicture picture{xcb_xfixes_get_cursor_image_cursor_image(cursor_.get()), cursor_->width,
                                  cursor_->height, cursor_->x - cursor_->xhot - monitor_.x,
                                  cursor_->y - cursor_->yhot - monitor_.y};
            drawCursor(shm_->data(), sourceStride, monitor_.width, monitor_.height, picture);
        }
        BgrxImage source{shm_->data(), sourceStride, monitor_.width, monitor_.height};
        if (scaler_) {
            scaler_->convert(source, lease->image);
        } else {
            convertBgrxToNv12(source, lease->image);
        }
        first = false;
        deliver(CaptureSample{true, CaptureOutputType::screen, CaptureFrameStatus::complete, lease->buffer});
    }
}

} // namespace

X11CapturePlatform::X11CapturePlatform(std::string displayName) : displayName_(std::move(displayName)) {}

void X11CapturePlatform::getShareableContent(std::function<void(Result<ShareableContent>)> completion) {
    auto list = [this]() -> Result<ShareableContent> {
        auto display = openDisplay(displayName_);
        if (!display) return display.error();
        xcb_connection_t* c = display->connection.get();
        if (Status randr = requireRandr15(c, displayName_); !randr) return randr.error();
        auto monitors = listMonitors(c, display->screen->root);
        if (!monitors) {
            return captureError(
                X11CaptureErrorCode::connectionLost,
                fmt::format("The X server on display {} did not list its monitors", shownName(displayName_)));
        }
        ShareableContent content;
        for (const Monitor& m : *monitors)
            content.displays.push_back(CaptureDisplay{m.name, m.rect.width, m.rect.height});
        return content;
    };
    completion(list());
}

CaptureContentFilter X11CapturePlatform::makeContentFilter(const CaptureDisplay& display) {
    CaptureContentFilter filter;
    filter.display = display;
    filter.pointPixelScale = 1.0;
    filter.contentRect = CaptureRect{0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
    return filter;
}

std::shared_ptr<CaptureStream> X11CapturePlatform::makeStream(const CaptureContentFilter& filter,
                                                              const CaptureStreamConfiguration& configuration,
                                                              std::function<void(const Error&)> onStoppedWithError) {
    return std::make_shared<X11CaptureStream>(displayName_, filter.display.displayID, configuration,
                                              std::move(onStoppedWithError));
}

} // namespace pravex::x11
