// pravex-wayland-pattern --output NAME [--fps N] [--static | --blocks] [--time-code] [--seconds N]
//
// Shows the test picture of pattern_image.hpp fullscreen on one output of a
// Wayland compositor: the output whose xdg-output name is NAME ("Meta-1";
// mutter 43's wl_output has no name of its own). A plain libwayland-client
// program: an xdg_toplevel made fullscreen on that wl_output, drawn into
// shared-memory buffers (memfd, XRGB8888) of the size each configure asks
// for (times the output's scale).
//
// The picture animates at up to N frames a second (60 unless told), paced
// also by the compositor's frame callbacks, and each frame redraws only the
// band that moves. --static draws frame 0 once per configure; --blocks shows
// the block picture (colour blocks above a moving band); --time-code draws
// into every frame of the test picture the moment it was committed
// (CLOCK_MONOTONIC, microseconds) as the block code of time_code.hpp.
//
// Prints one line, "fullscreen WxH on NAME" (W x H in pixels), once the
// first fullscreen buffer as large as the output (its current mode) was
// committed, its frame callback came back and the surface is on that
// output. Runs until killed (SIGTERM and SIGINT end it cleanly), the
// compositor closes the window, or N seconds after the start with
// --seconds N; exit status 0 then.
//
// No compositor, a global missing, no output of that name, the output
// going, or the connection failing: one line on standard error and exit
// status 1. A bad command line: status 2.

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>

#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pattern_image.hpp"
#include "time_code.hpp"

namespace {

constexpr const char* kProgram = "pravex-wayland-pattern";

struct Options {
    std::string output;
    int fps = 60;
    bool still = false;
    bool blocks = false;
    bool timeCode = false;
    int seconds = 0; // 0: until killed
};

[[noreturn]] void usage(const std::string& message) {
    std::fprintf(stderr,
                 "%s: %s\nusage: %s --output NAME [--fps N] [--static | --blocks] [--time-code] [--seconds N]\n",
                 kProgram, message.c_str(), kProgram);
    std::exit(2);
}

int positiveNumber(const std::string& text, int max, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > max) usage("bad " + what);
    return static_cast<int>(n);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--output") {
            options.output = value();
        } else if (arg == "--fps") {
            options.fps = positiveNumber(value(), 1000, "--fps");
        } else if (arg == "--static") {
            options.still = true;
        } else if (arg == "--blocks") {
            options.blocks = true;
        } else if (arg == "--time-code") {
            options.timeCode = true;
        } else if (arg == "--seconds") {
            options.seconds = positiveNumber(value(), 1'000'000, "--seconds");
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (options.output.empty()) usage("--output NAME is required");
    if (options.still && options.blocks) usage("--static and --blocks do not go together");
    if (options.timeCode && (options.blocks || options.still)) {
        usage("--time-code goes with the animated test picture only");
    }
    return options;
}

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// One shared-memory buffer. `busy` from attach until the compositor
// releases it; a buffer of an old size is destroyed once it is not busy.
struct Buffer {
    wl_buffer* buffer = nullptr;
    std::uint8_t* pixels = nullptr;
    std::size_t bytes = 0;
    int width = 0;
    int height = 0;
    bool busy = false;
    bool drawn = false; // holds a whole picture (the still rows are right)
    bool retired = false;

    ~Buffer() {
        if (buffer) wl_buffer_destroy(buffer);
        if (pixels) munmap(pixels, bytes);
    }
};

struct Output {
    std::uint32_t global = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdgOutput = nullptr;
    std::string name;
    int scale = 1;
    int modeWidth = 0; // the current mode, in pixels
    int modeHeight = 0;
    bool sideways = false; // turned by 90 or 270 degrees

    // Whether a buffer of width x height pixels covers the whole output;
    // true while the output has not said its mode.
    bool coveredBy(int width, int height) const {
        if (modeWidth <= 0 || modeHeight <= 0) return true;
        return sideways ? width == modeHeight && height == modeWidth : width == modeWidth && height == modeHeight;
    }

    ~Output() {
        if (xdgOutput) zxdg_output_v1_destroy(xdgOutput);
        if (output) {
            if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
                wl_output_release(output);
            } else {
                wl_output_destroy(output);
            }
        }
    }
};

class App {
public:
    explicit App(Options options) : options_(std::move(options)) {}
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Connects, finds the output and asks for the fullscreen window. False
    // after one line on standard error.
    bool start();
    // Runs until the deadline, a signal or a failure; the exit status.
    int run();

private:
    // Registry.
    static void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version);
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name);
    // wl_output and xdg-output.
    static void onOutputGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                 std::int32_t, const char*, const char*, std::int32_t transform);
    static void onOutputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                             std::int32_t);
    static void onOutputDone(void*, wl_output*) {}
    static void onOutputScale(void* data, wl_output*, std::int32_t factor);
    static void onOutputName(void*, wl_output*, const char*) {}
    static void onOutputDescription(void*, wl_output*, const char*) {}
    static void onXdgOutputPosition(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
    static void onXdgOutputSize(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
    static void onXdgOutputDone(void*, zxdg_output_v1*) {}
    static void onXdgOutputName(void* data, zxdg_output_v1*, const char* name);
    static void onXdgOutputDescription(void*, zxdg_output_v1*, const char*) {}
    // The window.
    static void onPing(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
    static void onSurfaceEnter(void* data, wl_surface*, wl_output* output);
    static void onSurfaceLeave(void* data, wl_surface*, wl_output* output);
    static void onXdgSurfaceConfigure(void* data, xdg_surface*, std::uint32_t serial);
    static void onToplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                                    wl_array* states);
    static void onToplevelClose(void* data, xdg_toplevel*);
    static void onToplevelBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
    static void onToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
    static void onBufferRelease(void* data, wl_buffer* buffer);
    static void onFrameDone(void* data, wl_callback* callback, std::uint32_t);

    static const wl_registry_listener registryListener;
    static const wl_output_listener outputListener;
    static const zxdg_output_v1_listener xdgOutputListener;
    static const xdg_wm_base_listener wmBaseListener;
    static const wl_surface_listener surfaceListener;
    static const xdg_surface_listener xdgSurfaceListener;
    static const xdg_toplevel_listener toplevelListener;
    static const wl_buffer_listener bufferListener;
    static const wl_callback_listener frameListener;

    void fail(std::string message) {
        if (failure_.empty()) failure_ = std::move(message);
    }
    void addXdgOutput(Output& output);
    // Draws the next frame into a free buffer and commits it; false when
    // every buffer is with the compositor (the next release draws it).
    bool drawFrame();
    Buffer* freeBuffer(int width, int height);
    void dropRetiredBuffers();
    void announceWhenShown();

    Options options_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    xdg_wm_base* wmBase_ = nullptr;
    zxdg_output_manager_v1* outputManager_ = nullptr;
    std::vector<std::unique_ptr<Output>> outputs_;
    Output* target_ = nullptr;

    wl_surface* surface_ = nullptr;
    xdg_surface* xdgSurface_ = nullptr;
    xdg_toplevel* toplevel_ = nullptr;

    // The configure being received, then the one in force (surface-local).
    int pendingWidth_ = 0;
    int pendingHeight_ = 0;
    bool pendingFullscreen_ = false;
    bool configured_ = false;
    int width_ = 0;
    int height_ = 0;
    bool fullscreen_ = false;
    int bufferScale_ = 1;

    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::vector<wl_callback*> frameCallbacks_; // outstanding
    bool frameDue_ = false;                    // a frame waits for the compositor
    std::uint64_t frame_ = 0;

    // The announcement: the frame callback of the first fullscreen buffer.
    wl_callback* fullscreenCallback_ = nullptr;
    int fullscreenWidth_ = 0;
    int fullscreenHeight_ = 0;
    bool fullscreenShown_ = false;
    bool onTarget_ = false;
    bool announced_ = false;

    bool closed_ = false;
    std::string failure_;
};

const wl_registry_listener App::registryListener = {onGlobal, onGlobalRemove};
const wl_output_listener App::outputListener = {onOutputGeometry, onOutputMode, onOutputDone,
                                                onOutputScale,    onOutputName, onOutputDescription};
const zxdg_output_v1_listener App::xdgOutputListener = {onXdgOutputPosition, onXdgOutputSize, onXdgOutputDone,
                                                        onXdgOutputName, onXdgOutputDescription};
const xdg_wm_base_listener App::wmBaseListener = {onPing};
const wl_surface_listener App::surfaceListener = {onSurfaceEnter, onSurfaceLeave};
const xdg_surface_listener App::xdgSurfaceListener = {onXdgSurfaceConfigure};
const xdg_toplevel_listener App::toplevelListener = {onToplevelConfigure, onToplevelClose, onToplevelBounds,
                                                     onToplevelCapabilities};
const wl_buffer_listener App::bufferListener = {onBufferRelease};
const wl_callback_listener App::frameListener = {onFrameDone};

App::~App() {
    for (wl_callback* callback : frameCallbacks_)
        wl_callback_destroy(callback);
    buffers_.clear();
    if (toplevel_) xdg_toplevel_destroy(toplevel_);
    if (xdgSurface_) xdg_surface_destroy(xdgSurface_);
    if (surface_) wl_surface_destroy(surface_);
    outputs_.clear();
    if (outputManager_) zxdg_output_manager_v1_destroy(outputManager_);
    if (wmBase_) xdg_wm_base_destroy(wmBase_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) {
        wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
}

void App::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                   std::uint32_t version) {
    auto* app = static_cast<App*>(data);
    const std::string_view which = interface;
    if (which == wl_compositor_interface.name && !app->compositor_) {
        app->compositor_ = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, std::min<std::uint32_t>(version, 4)));
    } else if (which == wl_shm_interface.name && !app->shm_) {
        app->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (which == xdg_wm_base_interface.name && !app->wmBase_) {
        app->wmBase_ = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(app->wmBase_, &wmBaseListener, app);
    } else if (which == zxdg_output_manager_v1_interface.name && !app->outputManager_) {
        // Output names came with version 2.
        if (version < ZXDG_OUTPUT_V1_NAME_SINCE_VERSION) return;
        app->outputManager_ = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
        for (auto& output : app->outputs_)
            app->addXdgOutput(*output);
    } else if (which == wl_output_interface.name) {
        auto output = std::make_unique<Output>();
        output->global = name;
        output->output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 3)));
        wl_output_add_listener(output->output, &outputListener, output.get());
        if (app->outputManager_) app->addXdgOutput(*output);
        app->outputs_.push_back(std::move(output));
    }
}

void App::onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* app = static_cast<App*>(data);
    auto it = std::find_if(app->outputs_.begin(), app->outputs_.end(),
                           [&](const std::unique_ptr<Output>& o) { return o->global == name; });
    if (it == app->outputs_.end()) return;
    if (it->get() == app->target_) {
        // Our window would move to another output: this run is over.
        app->fail("output " + app->options_.output + " is gone");
        return;
    }
    app->outputs_.erase(it);
}

void App::addXdgOutput(Output& output) {
    output.xdgOutput = zxdg_output_manager_v1_get_xdg_output(outputManager_, output.output);
    zxdg_output_v1_add_listener(output.xdgOutput, &xdgOutputListener, &output);
}

void App::onOutputGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                           const char*, const char*, std::int32_t transform) {
    static_cast<Output*>(data)->sideways = transform % 2 == 1; // 90, 270 and their flipped forms
}

void App::onOutputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                       std::int32_t) {
    auto* output = static_cast<Output*>(data);
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    output->modeWidth = width;
    output->modeHeight = height;
}

void App::onOutputScale(void* data, wl_output*, std::int32_t factor) {
    static_cast<Output*>(data)->scale = std::max(1, factor);
}

void App::onXdgOutputName(void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->name = name; }

void App::onSurfaceEnter(void* data, wl_surface*, wl_output* output) {
    auto* app = static_cast<App*>(data);
    if (app->target_ && output == app->target_->output) {
        app->onTarget_ = true;
        app->announceWhenShown();
    }
}

void App::onSurfaceLeave(void* data, wl_surface*, wl_output* output) {
    auto* app = static_cast<App*>(data);
    if (app->target_ && output == app->target_->output) app->onTarget_ = false;
}

void App::onToplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array* states) {
    auto* app = static_cast<App*>(data);
    app->pendingWidth_ = width;
    app->pendingHeight_ = height;
    app->pendingFullscreen_ = false;
    const auto* state = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
        if (state[i] == XDG_TOPLEVEL_STATE_FULLSCREEN) app->pendingFullscreen_ = true;
    }
}

void App::onXdgSurfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* app = static_cast<App*>(data);
    xdg_surface_ack_configure(surface, serial);
    const Output& target = *app->target_;
    int width = app->pendingWidth_;
    int height = app->pendingHeight_;
    if (width <= 0 || height <= 0) {
        // Ours to choose: the output's size, as fullscreen would be.
        width = target.modeWidth > 0 ? target.modeWidth / target.scale : 640;
        height = target.modeHeight > 0 ? target.modeHeight / target.scale : 480;
    }
    app->width_ = width;
    app->height_ = height;
    app->fullscreen_ = app->pendingFullscreen_;
    app->configured_ = true;
    if (app->options_.timeCode && !pravex::pattern::timeCodePlace(width * target.scale, height * target.scale)) {
        app->fail("a window of " + std::to_string(width) + "x" + std::to_string(height) +
                  " is too small for the time code");
        return;
    }
    // A configure must be answered by a commit: draw now, even when a frame
    // is still with the compositor.
    app->frameDue_ = !app->drawFrame();
}

void App::onToplevelClose(void* data, xdg_toplevel*) { static_cast<App*>(data)->closed_ = true; }

void App::onBufferRelease(void* data, wl_buffer* released) {
    auto* app = static_cast<App*>(data);
    for (auto& buffer : app->buffers_) {
        if (buffer->buffer == released) buffer->busy = false;
    }
    app->dropRetiredBuffers();
    if (app->frameDue_ && app->frameCallbacks_.empty()) app->frameDue_ = !app->drawFrame();
}

void App::onFrameDone(void* data, wl_callback* callback, std::uint32_t) {
    auto* app = static_cast<App*>(data);
    std::erase(app->frameCallbacks_, callback);
    const bool announcing = callback == app->fullscreenCallback_;
    wl_callback_destroy(callback);
    if (announcing) {
        app->fullscreenCallback_ = nullptr;
        app->fullscreenShown_ = true;
        app->announceWhenShown();
    }
    if (app->frameDue_ && app->frameCallbacks_.empty()) app->frameDue_ = !app->drawFrame();
}

void App::announceWhenShown() {
    if (announced_ || !fullscreenShown_ || !onTarget_) return;
    announced_ = true;
    std::printf("fullscreen %dx%d on %s\n", fullscreenWidth_, fullscreenHeight_, options_.output.c_str());
    std::fflush(stdout);
}

void App::dropRetiredBuffers() {
    std::erase_if(buffers_, [](const std::unique_ptr<Buffer>& b) { return b->retired && !b->busy; });
}

Buffer* App::freeBuffer(int width, int height) {
    for (auto& buffer : buffers_) {
        if (buffer->width != width || buffer->height != height) buffer->retired = true;
    }
    dropRetiredBuffers();
    for (auto& buffer : buffers_) {
        if (!buffer->busy && !buffer->retired) return buffer.get();
    }
    // Two are enough when the compositor releases them in time; a few more
    // spare us a stall when it holds on to them.
    std::size_t current = 0;
    for (auto& buffer : buffers_)
        current += buffer->retired ? 0 : 1;
    if (current >= 4) return nullptr;

    auto buffer = std::make_unique<Buffer>();
    buffer->width = width;
    buffer->height = height;
    const int stride = width * 4;
    buffer->bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    const int fd = memfd_create(kProgram, MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(buffer->bytes)) != 0) {
        if (fd >= 0) close(fd);
        fail(std::string("cannot make a shared-memory buffer: ") + std::strerror(errno));
        return nullptr;
    }
    void* pixels = mmap(nullptr, buffer->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        fail(std::string("cannot map a shared-memory buffer: ") + std::strerror(errno));
        return nullptr;
    }
    buffer->pixels = static_cast<std::uint8_t*>(pixels);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(buffer->bytes));
    buffer->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(buffer->buffer, &bufferListener, this);
    buffers_.push_back(std::move(buffer));
    return buffers_.back().get();
}

bool App::drawFrame() {
    if (!configured_ || !failure_.empty()) return true;
    const int scale = target_->scale;
    const int width = width_ * scale;
    const int height = height_ * scale;
    Buffer* buffer = freeBuffer(width, height);
    if (!buffer) return false;

    // XRGB8888 is little-endian 0xXXRRGGBB: blue first in memory, as the
    // picture library writes it.
    const std::int64_t bytesPerRow = static_cast<std::int64_t>(width) * 4;
    const std::uint64_t frame = options_.still ? 0 : frame_++;
    pravex::pattern::RowSpan span{0, height};
    if (buffer->drawn) {
        // The still rows are in the buffer already.
        if (options_.still) {
            span = {0, 0};
        } else if (options_.blocks) {
            span.first = pravex::pattern::blocksBandTop(height);
        } else {
            span = pravex::pattern::movingRows(height);
        }
    }
    if (options_.blocks) {
        pravex::pattern::renderBlocks(buffer->pixels, bytesPerRow, width, height, frame, span.first, span.end);
    } else if (span.end > span.first) {
        pravex::pattern::renderRows(buffer->pixels, bytesPerRow, width, height, frame, span);
    }
    buffer->drawn = true;
    if (options_.timeCode) {
        // The moment the picture leaves for the compositor.
        pravex::pattern::drawTimeCode(buffer->pixels, bytesPerRow, *pravex::pattern::timeCodePlace(width, height),
                                      monotonicMicroseconds());
    }

    if (bufferScale_ != scale) {
        wl_surface_set_buffer_scale(surface_, scale);
        bufferScale_ = scale;
    }
    wl_surface_attach(surface_, buffer->buffer, 0, 0);
    buffer->busy = true;
    if (span.end > span.first) {
        if (wl_surface_get_version(surface_) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
            wl_surface_damage_buffer(surface_, 0, span.first, width, span.end - span.first);
        } else {
            wl_surface_damage(surface_, 0, 0, width_, height_);
        }
    }
    wl_callback* callback = wl_surface_frame(surface_);
    wl_callback_add_listener(callback, &frameListener, this);
    frameCallbacks_.push_back(callback);
    // mutter may first configure a window for scale 1 and then, once it
    // knows the window's monitor, again for the monitor's scale: only a
    // buffer as large as the output counts.
    if (fullscreen_ && !announced_ && !fullscreenShown_ && !fullscreenCallback_ && target_->coveredBy(width, height)) {
        fullscreenCallback_ = callback;
        fullscreenWidth_ = width;
        fullscreenHeight_ = height;
    }
    wl_surface_commit(surface_);
    return true;
}

bool App::start() {
    display_ = wl_display_connect(nullptr);
    if (!display_) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr, "%s: cannot connect to a Wayland compositor (WAYLAND_DISPLAY %s%s)\n", kProgram,
                     name ? "is " : "is not set", name ? name : "");
        return false;
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registryListener, this);
    // The globals; then, in a second round, every output's name.
    if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0) {
        std::fprintf(stderr, "%s: lost the compositor while listing its globals\n", kProgram);
        return false;
    }
    std::string missing;
    auto need = [&](const void* global, const char* name) {
        if (!global) missing += missing.empty() ? name : std::string(", ") + name;
    };
    need(compositor_, "wl_compositor");
    need(shm_, "wl_shm");
    need(wmBase_, "xdg_wm_base");
    need(outputManager_, "zxdg_output_manager_v1 (version 2 or later)");
    if (!missing.empty()) {
        std::fprintf(stderr, "%s: the compositor offers no %s\n", kProgram, missing.c_str());
        return false;
    }
    std::string names;
    for (auto& output : outputs_) {
        if (output->name == options_.output) target_ = output.get();
        names += (names.empty() ? "" : ", ") + output->name;
    }
    if (!target_) {
        std::fprintf(stderr, "%s: no output named %s (the compositor has: %s)\n", kProgram, options_.output.c_str(),
                     names.empty() ? "none" : names.c_str());
        return false;
    }

    surface_ = wl_compositor_create_surface(compositor_);
    wl_surface_add_listener(surface_, &surfaceListener, this);
    xdgSurface_ = xdg_wm_base_get_xdg_surface(wmBase_, surface_);
    xdg_surface_add_listener(xdgSurface_, &xdgSurfaceListener, this);
    toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
    xdg_toplevel_add_listener(toplevel_, &toplevelListener, this);
    xdg_toplevel_set_title(toplevel_, "Pravex test pattern");
    xdg_toplevel_set_app_id(toplevel_, "pravex-wayland-pattern");
    xdg_toplevel_set_fullscreen(toplevel_, target_->output);
    // The first commit, without a buffer, asks for the first configure.
    wl_surface_commit(surface_);
    return true;
}

int App::run() {
    // Clean ends on SIGTERM and SIGINT.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    // The frame clock of a moving picture.
    int timerFd = -1;
    if (!options_.still) {
        timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        const long interval = 1'000'000'000L / options_.fps;
        itimerspec period{};
        period.it_interval.tv_sec = interval / 1'000'000'000L;
        period.it_interval.tv_nsec = interval % 1'000'000'000L;
        period.it_value = period.it_interval;
        timerfd_settime(timerFd, 0, &period, nullptr);
    }
    const std::uint64_t deadline =
        options_.seconds > 0 ? monotonicMicroseconds() + static_cast<std::uint64_t>(options_.seconds) * 1'000'000 : 0;

    bool stop = false;
    while (!stop && !closed_ && failure_.empty()) {
        bool lost = false;
        while (!lost && wl_display_prepare_read(display_) != 0)
            lost = wl_display_dispatch_pending(display_) < 0;
        if (lost) {
            fail("lost the compositor");
            break;
        }
        if (!failure_.empty() || closed_) {
            wl_display_cancel_read(display_);
            break;
        }
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            fail("lost the compositor");
            break;
        }
        int timeout = -1;
        if (deadline) {
            const std::uint64_t now = monotonicMicroseconds();
            timeout = now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
        }
        pollfd fds[3] = {{wl_display_get_fd(display_), POLLIN, 0}, {signalFd, POLLIN, 0}, {timerFd, POLLIN, 0}};
        const int ready = poll(fds, timerFd >= 0 ? 3 : 2, timeout);
        if (ready < 0 && errno != EINTR) {
            wl_display_cancel_read(display_);
            fail(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display_) < 0) {
                fail("lost the compositor");
                break;
            }
        } else {
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) {
            fail("lost the compositor");
            break;
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) stop = true;
        if (ready > 0 && timerFd >= 0 && (fds[2].revents & POLLIN)) {
            std::uint64_t ticks = 0;
            if (read(timerFd, &ticks, sizeof ticks) < 0) ticks = 0;
            // At most one frame with the compositor at a time, so that a
            // slow compositor paces us.
            if (configured_) {
                if (frameCallbacks_.empty()) {
                    frameDue_ = !drawFrame();
                } else {
                    frameDue_ = true;
                }
            }
        }
        if (deadline && monotonicMicroseconds() >= deadline) stop = true;
    }
    if (timerFd >= 0) close(timerFd);
    if (signalFd >= 0) close(signalFd);

    if (!failure_.empty()) {
        const int error = wl_display_get_error(display_);
        std::string detail;
        if (error == EPROTO) {
            const wl_interface* interface = nullptr;
            std::uint32_t id = 0;
            const std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
            detail = std::string(" (protocol error ") + std::to_string(code) + " on " +
                     (interface ? interface->name : "?") + ")";
        } else if (error != 0) {
            detail = std::string(" (") + std::strerror(error) + ")";
        }
        std::fprintf(stderr, "%s: %s%s\n", kProgram, failure_.c_str(), detail.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    App app(parse(argc, argv));
    if (!app.start()) return 1;
    return app.run();
}
