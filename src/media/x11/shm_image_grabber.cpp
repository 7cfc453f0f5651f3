/*
 * Has the X server copy rows of the root window into a shared segment that is replaced only when
 * an area no longer fits. create() first checks the extension and the pixel layout, reserve()
 * sizes the segment, and grab() has the server write into it. reserve() must succeed before the
 * first grab(), which uses the segment without testing for it. It may also move the memory, so
 * fetch pixels() again afterwards.
 */
#include "media/x11/shm_image_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/shm.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "media/x11/x11_capture_error.hpp"
#include "x11/reply.hpp"
#include "x11/x11_error.hpp"

namespace pravex::x11 {

// A System V shared-memory segment attached to us and to the X server.
class ShmSegment {
public:
    static Result<std::unique_ptr<ShmSegment>> create(xcb_connection_t* c, std::size_t size) {
        auto segment = std::make_unique<ShmSegment>();
        segment->connection_ = c;
        segment->size_ = size;
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            return makeError(X11CaptureErrorCode::sharedMemory,
                             fmt::format("Cannot allocate {} bytes of shared memory", size));
        }
        void* address = shmat(id, nullptr, 0);
        // shmat reports failure as -1, not null. Nothing is attached yet, so removing the id frees
        // the segment at once; the destructor does not know the id.
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return makeError(X11CaptureErrorCode::sharedMemory, "Cannot map shared memory");
        }
        segment->address_ = static_cast<std::uint8_t*>(address);
        segment->seg_ = xcb_generate_id(c);
        // The outcome is checked before the id is removed below, because the server finds the
        // segment by that id.
        RequestError error = check(c, xcb_shm_attach_checked(c, segment->seg_, id, 0));
        // Marked for removal now: the kernel frees it once both sides detach.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            // Zero tells the destructor there is no server attachment to undo; it still unmaps our
            // side.
            segment->seg_ = 0;
            return makeError(X11CaptureErrorCode::sharedMemory,
                             "The X server cannot attach shared memory (is it on another machine?)");
        }
        return segment;
    }
    ~ShmSegment() {
        if (seg_ != 0 && !xcb_connection_has_error(connection_)) xcb_shm_detach(connection_, seg_);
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

Result<std::unique_ptr<ShmImageGrabber>> ShmImageGrabber::create(const Connection& connection) {
    xcb_connection_t* c = connection.get();
    // The extension test comes first: xcb shuts the connection down when a request needs an
    // extension the server lacks.
    if (!connection.hasExtension(xcb_shm_id) ||
        !waitReply(xcb_shm_query_version_reply, c, xcb_shm_query_version(c)).reply) {
        return makeError(X11ErrorCode::missingExtension,
                         fmt::format("The X server on display {} lacks MIT-SHM", connection.shownName()));
    }

    // Grabs are read as 32-bit little-endian BGRX.
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_screen_t& screen = connection.screen();
    std::optional<int> bitsPerPixel;
    // Depth is not storage size: pixels of depth 24 may take 24 or 32 bits, so the size is looked
    // up.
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
    // A depth without a listed format is refused too, since an empty optional differs from 32.
    // With the low byte first, these masks put blue, green and red in bytes 0, 1 and 2.
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || bitsPerPixel != 32 || !visual ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
        return makeError(X11CaptureErrorCode::unsupportedVisual,
                         fmt::format("The X server on display {} uses a pixel layout other than 32-bit "
                                     "BGRX (depth {})",
                                     connection.shownName(), screen.root_depth));
    }
    return std::make_unique<ShmImageGrabber>(Token{}, connection);
}

ShmImageGrabber::ShmImageGrabber(Token, const Connection& connection) : connection_(connection) {}

ShmImageGrabber::~ShmImageGrabber() = default;

// 1920x1080 needs 1920 * 1080 * 4 = 8294400 bytes; a later 1280x720 needs 3686400 and keeps that
// segment. To grow, the old segment is dropped first, so after a failure there is none and
// pixels() is null.
Status ShmImageGrabber::reserve(const Rect& area) {
    const std::size_t bytes = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4;
    if (segment_ && segment_->size() >= bytes) return Ok{};
    segment_.reset();
    auto segment = ShmSegment::create(connection_.get(), bytes);
    if (!segment) return segment.error();
    segment_ = std::move(segment.value());
    return Ok{};
}

bool ShmImageGrabber::grab(const Rect& area) { return grab(area, RowBands::all(area.height)); }

// Bands are clipped to the area, and each lands where a full grab would put it: at width 1920 a
// row takes 7680 bytes, so a band from row 100 starts at byte 768000. If no band is left, nothing
// is sent and the result is true.
bool ShmImageGrabber::grab(const Rect& area, const RowBands& rows) {
    xcb_connection_t* c = connection_.get();
    const std::size_t bytesPerRow = static_cast<std::size_t>(area.width) * 4;
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    for (const RowBand& band : rows.bands()) {
        const int first = std::max(band.first, 0);
        const int end = std::min(band.end, area.height);
        if (end <= first) continue;
        cookies.push_back(xcb_shm_get_image(
            c, connection_.root(), static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y + first),
            static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(end - first), ~0u,
            XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->seg(), static_cast<std::uint32_t>(first * bytesPerRow)));
    }
    bool read = true;
    // waitReply stands left of && so that each reply is collected even after a failure. On false,
    // some bands may already hold new pixels.
    for (const auto& cookie : cookies)
        read = waitReply(xcb_shm_get_image_reply, c, cookie).reply != nullptr && read;
    return read;
}

std::uint8_t* ShmImageGrabber::pixels() const { return segment_ ? segment_->data() : nullptr; }

} // namespace pravex::x11
