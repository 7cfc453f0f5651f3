#include "gnome/pipewire_video_consumer.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace pravex::gnome {

namespace {

void initializePipeWire() {
    static std::once_flag once;
    // Never undone: PipeWire keeps its registry of plugins for the process.
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// EnumFormat for exactly `size`: BGRx, frames when there is something new
// (rate 0/1), at most 60 a second.
const spa_pod* buildFormat(spa_pod_builder* builder, VideoSize size) {
    spa_rectangle rectangle{size.width, size.height};
    spa_fraction variableRate{0, 1};
    spa_fraction maxRate{60, 1};
    spa_fraction minRate{1, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&rectangle),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variableRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)));
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->formatChanged({info.size.width, info.size.height});

    // Buffers in memory we can map: shared memory rather than DMA-BUF.
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    pw_stream_update_params(self->stream(), params, 1);
}

void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        self->failed(fmt::format("the PipeWire stream failed ({})", error ? error : "no reason given"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
        self->failed("the PipeWire node of the stream went away");
    }
}

void onProcess(void* data) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream()))
        pw_stream_queue_buffer(self->stream(), buffer);
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PipeWireVideoConsumer*>(data);
    if (id != PW_ID_CORE) return;
    self->failed(
        fmt::format("the PipeWire connection failed ({}: {})", message ? message : "no message", std::strerror(-res)));
}

} // namespace

struct PipeWireVideoConsumer::Listeners {
    pw_stream_events streamEvents{};
    pw_core_events coreEvents{};
    spa_hook streamHook{};
    spa_hook coreHook{};
};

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
    l.coreEvents.version = PW_VERSION_CORE_EVENTS;
    l.coreEvents.error = onCoreError;

    self->loop_ = pw_thread_loop_new("pravex-pipewire", nullptr);
    if (!self->loop_) return makeError(PipeWireError::noServer, "Cannot make a PipeWire loop");
    self->context_ = pw_context_new(pw_thread_loop_get_loop(self->loop_), nullptr, 0);
    if (!self->context_) return makeError(PipeWireError::noServer, "Cannot make a PipeWire context");
    if (pw_thread_loop_start(self->loop_) < 0) {
        return makeError(PipeWireError::noServer, "Cannot start the PipeWire loop");
    }

    pw_thread_loop_lock(self->loop_);
    pw_properties* coreProperties =
        remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
    self->core_ = pw_context_connect(self->context_, coreProperties, 0);
    if (!self->core_) {
        const int error = errno;
        pw_thread_loop_unlock(self->loop_);
        return makeError(PipeWireError::noServer,
                         fmt::format("Cannot connect to PipeWire{}: {}",
                                     remote.empty() ? std::string() : fmt::format(" at {}", remote),
                                     std::strerror(error)));
    }
    pw_core_add_listener(self->core_, &l.coreHook, &l.coreEvents, self.get());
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

int PipeWireVideoConsumer::offer(VideoSize size, bool connectStream) {
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {buildFormat(&builder, size)};
    if (connectStream) {
        return pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_,
                                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                 params, 1);
    }
    return pw_stream_update_params(stream_, params, 1);
}

PipeWireVideoConsumer::~PipeWireVideoConsumer() {
    {
        std::lock_guard lock(mutex_);
        onFailure_ = nullptr;
    }
    if (loop_) pw_thread_loop_lock(loop_);
    if (stream_) {
        spa_hook_remove(&listeners_->streamHook);
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
    }
    if (core_) {
        spa_hook_remove(&listeners_->coreHook);
        pw_core_disconnect(core_);
    }
    if (loop_) pw_thread_loop_unlock(loop_);
    if (loop_) pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

Status PipeWireVideoConsumer::resize(VideoSize size) {
    pw_thread_loop_lock(loop_);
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
        handler.swap(onFailure_);
    }
    if (handler) handler(std::move(reason));
}

} // namespace pravex::gnome
