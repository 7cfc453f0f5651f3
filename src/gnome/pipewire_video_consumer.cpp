/*
 * Receives a compositor's pictures from a PipeWire node and hands them to a frame handler.
 * connect() starts a loop thread and offers two formats; the producer's choice comes back through
 * onParamChanged(), which records the size and asks for buffers, and process() then reads those
 * that arrive. The loop's lock keeps callbacks and handler changes apart, while mutex_ guards what
 * other threads read, such as the size, the cursor and the end reason. Without a frame handler the
 * newest picture is kept until setFrameHandler() takes it. Trouble goes through failed() to the
 * owner and through ended() to the reader.
 */
#include "gnome/pipewire_video_consumer.hpp"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "base/clock.hpp"
#include "gnome/screen_cast_buffer.hpp"

namespace pravex::gnome {

namespace {

void initializePipeWire() {
    static std::once_flag once;
    // Never undone: PipeWire keeps its registry of plugins for the process.
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The DRM format modifier of a plain row-by-row layout, the only DMA-BUF
// layout the processor can read.
constexpr std::uint64_t kLinearModifier = 0;
// The damage regions a buffer may carry.
constexpr std::uint32_t kDamageRegions = 32;

// Two headers and 4 bytes a pixel: a 64 x 64 pointer needs 16384 bytes besides the headers.
constexpr std::uint32_t cursorMetaSize(std::uint32_t width, std::uint32_t height) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + width * height * 4;
}

// EnumFormat for exactly `size`: BGRx, frames when there is something new
// (rate 0/1), at most 60 a second. With linearDmaBuf, the same as DMA-BUF
// with the linear modifier, which a compositor rendering on a GPU may offer
// (a compositor without one passes it over for the plain format).
const spa_pod* buildFormat(spa_pod_builder* builder, VideoSize size, bool linearDmaBuf) {
    spa_rectangle rectangle{size.width, size.height};
    spa_fraction variableRate{0, 1};
    spa_fraction maxRate{60, 1};
    spa_fraction minRate{1, 1};
    spa_pod_frame frame;
    spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
                        0);
    if (linearDmaBuf) {
        // Mandatory makes a producer that does not know the modifier refuse this format, instead
        // of ignoring the property and matching with ordinary memory.
        spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_builder_long(builder, static_cast<std::int64_t>(kLinearModifier));
    }
    // The range lists the default first, then the lowest and the highest value: 60, from 1 to 60.
    spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&rectangle), SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_Fraction(&variableRate), SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &frame));
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    // Other parameters come here too, and a null format means that the format was cleared; the
    // last size then stays recorded.
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return self->failed("the PipeWire stream's video format could not be read");
    }
    if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
        return self->failed(
            fmt::format("the PipeWire stream's video format ({}) is not BGRx", static_cast<int>(info.format)));
    }
    const bool dmaBuf = (info.flags & SPA_VIDEO_FLAG_MODIFIER) != 0;
    if (dmaBuf && info.modifier != kLinearModifier) {
        return self->failed(
            fmt::format("the PipeWire stream's DMA-BUF layout (modifier {:#x}) is not linear", info.modifier));
    }
    // Comes before the answer below, which leads to the first buffers: read() rejects a buffer
    // while no size is known.
    self->formatChanged({info.size.width, info.size.height});

    // Buffers we can map, and the metadata: presentation time, what changed
    // and the pointer.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // A bit mask with one bit for each data type. DMA-BUF is asked for only if its format was
    // chosen, since only then has the layout been checked to be linear.
    const int dataTypes = dmaBuf ? (1 << SPA_DATA_DmaBuf) : ((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
    // The pods lie in the stack array above, so they must be handed over before this function
    // returns. The damage and pointer sizes are ranges, default first: 32 regions down to 1, and a
    // 64 x 64 pointer with room from 1 x 1 up to kCursorPictureSide on each side.
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers,
                                                               SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                                               SPA_POD_Int(dataTypes))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kDamageRegions, sizeof(spa_meta_region),
                                     sizeof(spa_meta_region) * kDamageRegions))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                                     cursorMetaSize(kCursorPictureSide, kCursorPictureSide)))),
    };
    pw_stream_update_params(self->stream(), params, 4);
}

// Unconnected counts as an end only after another state, because it is also the state in which a
// new stream starts.
void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        self->failed(fmt::format("the PipeWire stream failed ({})", error ? error : "no reason given"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
        self->failed("the PipeWire node of the stream went away");
    }
}

void onProcess(void* data) { static_cast<PipeWireVideoConsumer*>(data)->process(); }

// A DMA-BUF is mapped once, when the stream adds the buffer; the mapping is
// the buffer's user data.
struct DmaBufMapping {
    void* address = MAP_FAILED;
    std::size_t length = 0;
};

void onAddBuffer(void*, pw_buffer* buffer) {
    spa_buffer* b = buffer->buffer;
    if (b->n_datas < 1 || b->datas[0].type != SPA_DATA_DmaBuf || b->datas[0].fd < 0) return;
    spa_data& d = b->datas[0];
    auto* mapping = new DmaBufMapping;
    // mmap takes only page-aligned offsets, so the mapping starts at 0 and covers the offset too;
    // read() adds it. With a maxsize of 8294400 (1920 x 1080 x 4) and an offset of 64 it is
    // 8294464 bytes long.
    mapping->length = d.maxsize + d.mapoffset;
    mapping->address = mmap(nullptr, mapping->length, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
    buffer->user_data = mapping;
}

void onRemoveBuffer(void* data, pw_buffer* buffer) {
    // Forgotten first, so that kept_ does not go on pointing to a buffer that PipeWire takes away
    // and whose pixels are unmapped here.
    static_cast<PipeWireVideoConsumer*>(data)->removeBuffer(buffer);
    if (auto* mapping = static_cast<DmaBufMapping*>(buffer->user_data)) {
        if (mapping->address != MAP_FAILED) munmap(mapping->address, mapping->length);
        delete mapping;
        buffer->user_data = nullptr;
    }
}

// Brackets CPU reads of a DMA-BUF, so that the GPU's writes are visible.
void syncDmaBuf(pw_buffer* buffer, std::uint64_t flags) {
    spa_buffer* b = buffer->buffer;
    if (b->n_datas < 1 || b->datas[0].type != SPA_DATA_DmaBuf) return;
    dma_buf_sync sync{flags | DMA_BUF_SYNC_READ};
    while (ioctl(static_cast<int>(b->datas[0].fd), DMA_BUF_IOCTL_SYNC, &sync) < 0 &&
           (errno == EINTR || errno == EAGAIN)) {
    }
}

// A producer that ends (mutter) takes its node away; the stream itself
// only pauses, so the registry tells. Only the reader hears of it: the
// owner learns of mutter's end from mutter, which says more.
void onGlobalRemoved(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    if (id == self->node()) self->ended("the PipeWire node of the stream went away");
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    // Only an error with the core's ID concerns the connection as a whole; the stream tells of its
    // own through onStateChanged().
    if (id != PW_ID_CORE) return;
    // res is a negative errno: -32 becomes 32, which is EPIPE on Linux.
    self->failed(
        fmt::format("the PipeWire connection failed ({}: {})", message ? message : "no message", std::strerror(-res)));
}

} // namespace

// PipeWire stores pointers to the event tables and hooks, not copies, so they must keep their
// address while registered; listeners_ holds them in one heap block.
struct PipeWireVideoConsumer::Listeners {
    pw_stream_events streamEvents{};
    pw_core_events coreEvents{};
    pw_registry_events registryEvents{};
    spa_hook streamHook{};
    spa_hook coreHook{};
    spa_hook registryHook{};
    pw_registry* registry = nullptr;
};

// Builds the parts in order and returns early on failure; the destructor of self then releases
// what exists, which is why it tests the pointers one by one.
Result<std::unique_ptr<PipeWireVideoConsumer>>
PipeWireVideoConsumer::connect(std::uint32_t node, VideoSize size, const std::string& remote,
                               std::function<void(std::string)> onFailure) {
    initializePipeWire();
    std::unique_ptr<PipeWireVideoConsumer> self(new PipeWireVideoConsumer());
    self->node_ = node;
    self->onFailure_ = std::move(onFailure);
    self->listeners_ = std::make_unique<Listeners>();
    auto& l = *self->listeners_;
    l.streamEvents.version = PW_VERSION_STREAM_EVENTS;
    l.streamEvents.state_changed = onStateChanged;
    l.streamEvents.param_changed = onParamChanged;
    l.streamEvents.process = onProcess;
    l.streamEvents.add_buffer = onAddBuffer;
    l.streamEvents.remove_buffer = onRemoveBuffer;
    l.coreEvents.version = PW_VERSION_CORE_EVENTS;
    l.coreEvents.error = onCoreError;
    l.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    l.registryEvents.global_remove = onGlobalRemoved;

    self->loop_ = pw_thread_loop_new("pravex-pipewire", nullptr);
    if (!self->loop_) return makeError(PipeWireError::noServer, "Cannot make a PipeWire loop");
    self->context_ = pw_context_new(pw_thread_loop_get_loop(self->loop_), nullptr, 0);
    if (!self->context_) return makeError(PipeWireError::noServer, "Cannot make a PipeWire context");
    if (pw_thread_loop_start(self->loop_) < 0) {
        return makeError(PipeWireError::noServer, "Cannot start the PipeWire loop");
    }

    // The loop thread is running now. The lock keeps it from dispatching events until the
    // listeners and the stream are in place.
    pw_thread_loop_lock(self->loop_);
    pw_properties* coreProperties =
        remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
    self->core_ = pw_context_connect(self->context_, coreProperties, 0);
    if (!self->core_) {
        // errno is saved before the unlock can change it. The unlock has to come before the
        // return: the lock is recursive, so the destructor would take and release it once more and
        // then wait for a loop thread that is still locked out.
        const int error = errno;
        pw_thread_loop_unlock(self->loop_);
        return makeError(PipeWireError::noServer,
                         fmt::format("Cannot connect to PipeWire{}: {}",
                                     remote.empty() ? std::string() : fmt::format(" at {}", remote),
                                     std::strerror(error)));
    }
    pw_core_add_listener(self->core_, &l.coreHook, &l.coreEvents, self.get());
    l.registry = pw_core_get_registry(self->core_, PW_VERSION_REGISTRY, 0);
    // Without a registry the stream still works, but onGlobalRemoved() would not hear that the
    // node was removed.
    if (l.registry) pw_registry_add_listener(l.registry, &l.registryHook, &l.registryEvents, self.get());
    self->stream_ = pw_stream_new(self->core_, "Pravex virtual monitor",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!self->stream_) {
        const int error = errno;
        pw_thread_loop_unlock(self->loop_);
        return makeError(PipeWireError::streamFailed,
                         fmt::format("Cannot make a PipeWire stream: {}", std::strerror(error)));
    }
    pw_stream_add_listener(self->stream_, &l.streamHook, &l.streamEvents, self.get());
    const int rc = self->offer(size, true);
    pw_thread_loop_unlock(self->loop_);
    if (rc < 0) {
        return makeError(PipeWireError::streamFailed,
                         fmt::format("Cannot connect to PipeWire node {}: {}", node, std::strerror(-rc)));
    }
    return self;
}

// Returns a negative errno on failure. The first call connects the stream; later ones replace its
// formats and so start a new negotiation, whose result arrives in onParamChanged(). The caller
// holds the loop's lock.
int PipeWireVideoConsumer::offer(VideoSize size, bool connectStream) {
    std::uint8_t buffer[2048];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // Linear DMA-BUF first: where the compositor offers it, it saves a copy
    // on its side.
    const spa_pod* params[] = {buildFormat(&builder, size, true), buildFormat(&builder, size, false)};
    if (connectStream) {
        return pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_,
                                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                 params, 2);
    }
    return pw_stream_update_params(stream_, params, 2);
}

PipeWireVideoConsumer::~PipeWireVideoConsumer() {
    {
        std::lock_guard lock(mutex_);
        // Cleared first, so that what happens during teardown is not reported to the owner as a
        // failure.
        onFailure_ = nullptr;
    }
    EndHandler onEnd;
    if (loop_) pw_thread_loop_lock(loop_);
    // Taken out under the loop's lock, so that the loop thread cannot use it any more, and called
    // last, when that thread is gone. It is empty if ended() has already used it, so the reader is
    // not told twice.
    onEnd = std::move(onEnd_);
    onEnd_ = nullptr;
    onFrame_ = nullptr;
    onBuffer_ = nullptr;
    if (stream_ && kept_) pw_stream_queue_buffer(stream_, kept_);
    kept_ = nullptr;
    if (stream_) {
        spa_hook_remove(&listeners_->streamHook);
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
    }
    if (listeners_ && listeners_->registry) {
        spa_hook_remove(&listeners_->registryHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(listeners_->registry));
    }
    if (core_) {
        spa_hook_remove(&listeners_->coreHook);
        pw_core_disconnect(core_);
    }
    if (loop_) pw_thread_loop_unlock(loop_);
    // Stopping joins the loop's thread, which needs the lock to finish, so it comes after the
    // unlock.
    if (loop_) pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
    if (onEnd) onEnd("the virtual monitor was removed");
}

Status PipeWireVideoConsumer::resize(VideoSize size) {
    pw_thread_loop_lock(loop_);
    // Success means only that the formats were offered. negotiatedSize() keeps the old size, and
    // read() goes by it, until the producer answers.
    const int rc = offer(size, false);
    pw_thread_loop_unlock(loop_);
    if (rc < 0) {
        return makeError(PipeWireError::streamFailed, fmt::format("Cannot offer {}x{} to PipeWire node {}: {}",
                                                                  size.width, size.height, node_, std::strerror(-rc)));
    }
    return Ok{};
}

std::optional<VideoSize> PipeWireVideoConsumer::negotiatedSize() const {
    std::lock_guard lock(mutex_);
    return negotiated_;
}

void PipeWireVideoConsumer::formatChanged(VideoSize size) {
    std::lock_guard lock(mutex_);
    negotiated_ = size;
}

void PipeWireVideoConsumer::failed(std::string reason) {
    std::function<void(std::string)> handler;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the owner is told once at most, and called without mutex_ so that it
        // may use methods that lock it, such as endReason().
        handler.swap(onFailure_);
    }
    if (handler) handler(reason);
    ended(std::move(reason));
}

void PipeWireVideoConsumer::ended(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // The first reason stays. When a connection error follows the removal of the node, the
        // text about the node is kept, though failed() still tells the owner of the error.
        if (endReason_) return;
        endReason_ = reason;
    }
    // On the loop's thread: the loop is locked.
    EndHandler onEnd = std::move(onEnd_);
    onEnd_ = nullptr;
    onFrame_ = nullptr;
    if (onEnd) onEnd(std::move(reason));
}

std::optional<std::string> PipeWireVideoConsumer::endReason() const {
    std::lock_guard lock(mutex_);
    return endReason_;
}

CursorState PipeWireVideoConsumer::cursor() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

void PipeWireVideoConsumer::setFrameHandler(FrameHandler onFrame, EndHandler onEnd) {
    pw_thread_loop_lock(loop_);
    // A stream that has already ended answers at once, on the caller's thread and after the
    // unlock, so a reader that comes late still hears of the end.
    if (auto reason = endReason()) {
        onFrame_ = nullptr;
        onEnd_ = nullptr;
        pw_thread_loop_unlock(loop_);
        if (onEnd) onEnd(*reason);
        return;
    }
    onFrame_ = std::move(onFrame);
    onEnd_ = std::move(onEnd);
    if (onFrame_ && kept_) {
        pw_buffer* kept = std::exchange(kept_, nullptr);
        // Read again, because later buffers, such as one with only a pointer move, may have
        // overwritten frame_ since the picture was kept. The loop's lock is held, so no newer
        // frame can overtake this one.
        if (read(kept)) onFrame_(frame_);
        finish(kept);
        pw_stream_queue_buffer(stream_, kept);
    }
    pw_thread_loop_unlock(loop_);
}

void PipeWireVideoConsumer::setBufferObserver(BufferObserver observer) {
    pw_thread_loop_lock(loop_);
    // The old observer is destroyed when this function returns, after the unlock, so what it
    // releases does not run under the loop's lock.
    BufferObserver previous = std::exchange(onBuffer_, std::move(observer));
    pw_thread_loop_unlock(loop_);
}

void PipeWireVideoConsumer::removeBuffer(pw_buffer* buffer) {
    if (kept_ == buffer) kept_ = nullptr;
}

void PipeWireVideoConsumer::process() {
    // Empties the queue in one go. Without a frame handler, picture A is kept; B then sends A back
    // and is kept itself; a buffer C without pixels goes straight back and leaves B in place.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
        const bool usable = read(buffer);
        if (usable && frame_.pixels) pictures_.fetch_add(1);
        const bool cursorChanged = usable && frame_.cursor && keepCursor(*frame_.cursor);
        if (usable && onBuffer_) onBuffer_(cursorChanged);
        if (usable && onFrame_) onFrame_(frame_);
        // Comes after the handlers, so that a DMA-BUF stays open to CPU reads while they use
        // frame_.
        finish(buffer);
        if (usable && !onFrame_ && frame_.pixels) {
            // Nobody reads yet: the newest picture waits for whoever will.
            if (kept_) pw_stream_queue_buffer(stream_, kept_);
            kept_ = buffer;
            continue;
        }
        pw_stream_queue_buffer(stream_, buffer);
    }
}

bool PipeWireVideoConsumer::read(pw_buffer* buffer) {
    spa_buffer* b = buffer->buffer;
    std::optional<VideoSize> size = negotiatedSize();
    if (!b || b->n_datas < 1 || !size) return false;
    const spa_data& d = b->datas[0];
    const std::uint8_t* mapped = nullptr;
    if (d.type == SPA_DATA_DmaBuf) {
        const auto* mapping = static_cast<const DmaBufMapping*>(buffer->user_data);
        // If the mapping failed, mapped stays null and is passed on like that.
        if (mapping && mapping->address != MAP_FAILED) {
            mapped = static_cast<const std::uint8_t*>(mapping->address) + d.mapoffset;
            syncDmaBuf(buffer, DMA_BUF_SYNC_START);
        }
    } else {
        mapped = static_cast<const std::uint8_t*>(d.data);
    }
    readScreenCastBuffer(*b, mapped, *size, uptimeNanoseconds(), frame_);
    return true;
}

void PipeWireVideoConsumer::finish(pw_buffer* buffer) {
    // user_data is set only by onAddBuffer() and only for a DMA-BUF, so buffers in ordinary memory
    // are passed over.
    if (buffer->user_data) syncDmaBuf(buffer, DMA_BUF_SYNC_END);
}

bool PipeWireVideoConsumer::keepCursor(const CursorView& view) {
    std::lock_guard lock(mutex_);
    const CursorState before = cursor_;
    updateCursorState(cursor_, view, nextPictureSerial_);
    // A hidden pointer that moves from 10, 10 to 20, 10 changes nothing a viewer sees and gives
    // false; the same move of a visible one gives true.
    return cursor_.visible != before.visible || cursor_.picture != before.picture ||
           (cursor_.visible && (cursor_.x != before.x || cursor_.y != before.y));
}

} // namespace pravex::gnome
