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
#include "x11/connection.hpp"
#include "x11/randr.hpp"
#include "x11/reply.hpp"
#include "x11/x11_error.hpp"

namespace pravex::x11 {

namespace {

Error captureError(X11CaptureErrorCode code, std::string text) {
    return Error(kX11CaptureErrorDomain, static_cast<std::int64_t>(code), std::move(text));
}

Status requireExtensions(const Connection& connection) {
    if (!connection.hasExtension(xcb_shm_id) || !connection.hasExtension(xcb_damage_id) ||
        !connection.hasExtension(xcb_xfixes_id)) {
        return makeX11Error(
            X11ErrorCode::missingExtension,
            fmt::format("The X server on display {} lacks MIT-SHM, DAMAGE or XFIXES", connection.shownName()));
    }
    return requireRandr15(connection);
}

// The monitors in the order displays are offered: the main display first.
Result<std::vector<Monitor>> listDisplays(const Connection& connection) {
    auto monitors = listMonitors(connection);
    if (monitors) putPrimaryFirst(*monitors);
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
        RequestError error = check(c, xcb_shm_attach_checked(c, segment->seg_, id, 0));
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
    std::optional<Connection> connection_;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t damageParts_ = 0;
    std::uint8_t damageEventBase_ = 0;
    Rect monitor_;
    ScreenSize screen_;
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
    auto opened = Connection::open(displayName_);
    if (!opened) return opened.error();
    connection_.emplace(std::move(opened.value()));
    const Connection& connection = *connection_;
    xcb_connection_t* c = connection.get();
    const xcb_screen_t& screen = connection.screen();
    screen_ = ScreenSize{screen.width_in_pixels, screen.height_in_pixels};

    if (Status required = requireExtensions(connection); !required) return required;
    auto shmVersion = waitReply(xcb_shm_query_version_reply, c, xcb_shm_query_version(c));
    // XFIXES must be announced before DAMAGE is used.
    auto fixesVersion = waitReply(xcb_xfixes_query_version_reply, c, xcb_xfixes_query_version(c, 4, 0));
    auto damageVersion = waitReply(xcb_damage_query_version_reply, c, xcb_damage_query_version(c, 1, 1));
    if (!shmVersion.reply || !fixesVersion.reply || !damageVersion.reply) {
        return makeX11Error(
            X11ErrorCode::missingExtension,
            fmt::format("The X server on display {} refused the capture extensions", connection.shownName()));
    }

    // Grabs are read as 32-bit little-endian BGRX.
    const xcb_setup_t* setup = xcb_get_setup(c);
    std::optional<int> bitsPerPixel;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen.root_depth) bitsPerPixel = it.data->bits_per_pixel;
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0 && !visual;
         xcb_depth_next(&depths)) {
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen.root_visual) {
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
                                        connection.shownName(), screen.root_depth));
    }

    const xcb_window_t root = connection.root();
    auto monitors = listMonitors(connection);
    if (!monitors) return monitors.error();
    const Monitor* found = findMonitor(*monitors, displayID_);
    if (!found) {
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

    damageEventBase_ = connection.firstEvent(xcb_damage_id);
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    damageParts_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, damageParts_, 0, nullptr);
    selectMonitorChanges(connection);
    connection.flush();
    if (connectionFailed()) return captureError(X11CaptureErrorCode::connectionLost, "The X server connection failed");
    return Ok{};
}

Status X11CaptureStream::prepareForMonitor(const Rect& monitor) {
    xcb_connection_t* c = connection_->get();
    const Rect visible = monitor.clippedTo(screen_);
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
    if (!connection_) return;
    xcb_connection_t* c = connection_->get();
    if (!xcb_connection_has_error(c)) {
        if (damage_ != 0) xcb_damage_destroy(c, damage_);
        if (damageParts_ != 0) xcb_xfixes_destroy_region(c, damageParts_);
    }
    shm_.reset();
    if (!xcb_connection_has_error(c)) xcb_flush(c);
    connection_.reset();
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

bool X11CaptureStream::connectionFailed() { return connection_->hasFailed(); }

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
    auto screen = connection_->currentScreenSize();
    auto monitors = listMonitors(*connection_);
    if (!screen || !monitors) {
        fail(captureError(X11CaptureErrorCode::connectionLost, "The X server connection was lost"));
        return std::nullopt;
    }
    const Monitor* found = findMonitor(*monitors, displayID_);
    if (!found) {
        fail(captureError(X11CaptureErrorCode::displayRemoved, fmt::format("Display {} was removed", displayID_)));
        return std::nullopt;
    }
    screen_ = *screen;
    const Rect visible = found->rect.clippedTo(screen_);
    if (visible == monitor_) return false;
    if (Status prepared = prepareForMonitor(found->rect); !prepared) {
        fail(prepared.error());
        return std::nullopt;
    }
    return true;
}

bool X11CaptureStream::consumeDamage() {
    xcb_connection_t* c = connection_->get();
    xcb_damage_subtract(c, damage_, XCB_NONE, damageParts_);
    auto region = waitReply(xcb_xfixes_fetch_region_reply, c, xcb_xfixes_fetch_region(c, damageParts_));
    // Without the parts, assume the monitor changed.
    if (!region.reply) return true;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.reply.get());
    for (int i = 0; i < count; ++i) {
        if (monitor_.intersects(Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height})) return true;
    }
    return false;
}

// Fetches the pointer picture; true when it moved or changed over the monitor.
bool X11CaptureStream::updateCursor() {
    xcb_connection_t* c = connection_->get();
    cursor_ = waitReply(xcb_xfixes_get_cursor_image_reply, c, xcb_xfixes_get_cursor_image(c)).reply;
    if (!cursor_) return false;
    CursorState state{cursor_->x - cursor_->xhot, cursor_->y - cursor_->yhot, cursor_->cursor_serial};
    const Rect now{state.x, state.y, cursor_->width, cursor_->height};
    bool changed = !lastCursor_ || !(*lastCursor_ == state);
    bool overMonitor = monitor_.intersects(now);
    if (lastCursor_) {
        overMonitor =
            overMonitor || monitor_.intersects(Rect{lastCursor_->x, lastCursor_->y, cursor_->width, cursor_->height});
    }
    lastCursor_ = state;
    return changed && overMonitor;
}

void X11CaptureStream::run() {
    using Clock = std::chrono::steady_clock;
    const Connection& connection = *connection_;
    xcb_connection_t* c = connection.get();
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
            Event event(raw);
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) damaged_ = true;
            if (isMonitorChange(connection, *event)) monitorsChanged_ = true;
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
        auto image = waitReply(xcb_shm_get_image_reply, c,
                               xcb_shm_get_image(c, connection.root(), static_cast<std::int16_t>(monitor_.x),
                                                 static_cast<std::int16_t>(monitor_.y),
                                                 static_cast<std::uint16_t>(monitor_.width),
                                                 static_cast<std::uint16_t>(monitor_.height), ~0u,
                                                 XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->seg(), 0));
        if (!image.reply) {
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
        auto connection = Connection::open(displayName_);
        if (!connection) return connection.error();
        if (Status randr = requireRandr15(*connection); !randr) return randr.error();
        auto monitors = listDisplays(*connection);
        if (!monitors) return monitors.error();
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
