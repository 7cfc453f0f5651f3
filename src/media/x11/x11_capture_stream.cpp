#include "media/x11/x11_capture_stream.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "media/x11/frame_pacer.hpp"
#include "media/x11/nv12_converter.hpp"
#include "media/x11/pending_change.hpp"
#include "media/x11/x11_capture_error.hpp"
#include "x11/reply.hpp"

namespace pravex::x11 {

namespace {

constexpr std::int64_t kMaximumSize = 16384;
// Changed rows are read from the server in at most this many requests, and
// converted in at most this many runs; beyond that, nearby runs are joined.
constexpr std::size_t kMaximumGrabBands = 8;
constexpr std::size_t kMaximumConvertBands = 16;

} // namespace

X11CaptureStream::X11CaptureStream(std::string displayName, DisplayID displayID,
                                   CaptureStreamConfiguration configuration,
                                   std::function<void(const Error&)> onStoppedWithError)
    : displayName_(std::move(displayName)), displayID_(displayID), configuration_(configuration),
      onStoppedWithError_(std::move(onStoppedWithError)) {}

X11CaptureStream::~X11CaptureStream() { shutdown(); }

Status X11CaptureStream::addStreamOutput(CaptureOutputType type, std::shared_ptr<SerialQueue> queue,
                                         CaptureSampleHandler handler) {
    // Audio is never captured; an audio output simply receives nothing.
    if (type != CaptureOutputType::screen) return Ok{};
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        return makeError(X11CaptureErrorCode::badState, "Outputs must be added before the stream starts");
    }
    outputQueue_ = std::move(queue);
    outputHandler_ = std::move(handler);
    return Ok{};
}

void X11CaptureStream::startCapture(CaptureCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        if (started_) {
            if (completion) {
                completion(makeError(X11CaptureErrorCode::badState, "The capture stream was already started"));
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

void X11CaptureStream::stopCapture(CaptureCompletion completion) {
    shutdown();
    if (completion) completion(std::nullopt);
}

Status X11CaptureStream::setUp() {
    if (configuration_.frameSlots) {
        // The slots may outlive the stream: the listener holds it weakly
        // through the wake state, never the stream itself.
        std::weak_ptr<WakeSignal> weak = wake_;
        configuration_.frameSlots->setOnRelease([weak] {
            if (auto wake = weak.lock()) wake->notify();
        });
    }
    if (wake_->fd() < 0) return makeError(X11CaptureErrorCode::badState, "No event descriptor to wait on");
    auto opened = Connection::open(displayName_);
    if (!opened) return opened.error();
    connection_.emplace(std::move(opened.value()));
    const Connection& connection = *connection_;

    if (Status randr = requireRandr15(connection); !randr) return randr;
    auto grabber = ShmImageGrabber::create(connection);
    if (!grabber) return grabber.error();
    grabber_ = std::move(grabber.value());
    auto damage = DamageTracker::create(connection);
    if (!damage) return damage.error();
    damage_ = std::move(damage.value());
    monitor_ = std::make_unique<MonitorWatcher>(connection, displayID_);
    pointer_ = std::make_unique<PointerPicture>(connection);
    if (configuration_.showsCursor) {
        pointerWatch_ =
            std::make_unique<PointerWatch>(connection, FramePacer::intervalFor(configuration_.minimumFrameInterval));
    }

    auto area = monitor_->locate();
    if (!area) return area.error();
    if (configuration_.width < 1 || configuration_.height < 1 || configuration_.width > kMaximumSize ||
        configuration_.height > kMaximumSize) {
        return makeError(X11CaptureErrorCode::conversion,
                         fmt::format("Unsupported capture size {}x{}", configuration_.width, configuration_.height));
    }
    pool_ = Nv12BufferPool::create(static_cast<int>(configuration_.width), static_cast<int>(configuration_.height),
                                   std::max(configuration_.queueDepth, 1));
    if (Status prepared = prepareFor(*area); !prepared) return prepared;

    connection.flush();
    if (connection.hasFailed()) return lostError();
    return Ok{};
}

Status X11CaptureStream::prepareFor(const Rect& area) {
    if (Status reserved = grabber_->reserve(area); !reserved) return reserved;
    // The stream's size is the monitor's rounded down to even: that loses at
    // most a pixel column and row, which is cropped rather than resampled.
    const int outWidth = pool_->width();
    const int outHeight = pool_->height();
    const bool crop = area.width - outWidth >= 0 && area.width - outWidth <= 1 && area.height - outHeight >= 0 &&
                      area.height - outHeight <= 1;
    // The grab and every buffer start over from the whole picture.
    staleRows_ = RowBands::all(area.height);
    history_.forget();
    scaler_.reset();
    if (!crop) {
        auto scaler = SwscaleNv12Converter::create(area.width, area.height, outWidth, outHeight);
        if (!scaler) return scaler.error();
        scaler_ = std::move(scaler.value());
    }
    area_ = area;
    return Ok{};
}

void X11CaptureStream::tearDown() {
    if (!connection_) return;
    pointerWatch_.reset();
    pointer_.reset();
    monitor_.reset();
    damage_.reset();
    grabber_.reset();
    if (!connection_->hasFailed()) connection_->flush();
    connection_.reset();
}

void X11CaptureStream::shutdown() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
    }
    wake_->stop();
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

Error X11CaptureStream::lostError() const {
    return makeError(X11CaptureErrorCode::connectionLost, "The X server connection was lost");
}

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

void X11CaptureStream::takeGrabbedRows(const RowBands& grabbed) {
    RowBands changed = grabbed;
    staleRows_.clear();
    if (configuration_.showsCursor) {
        // The pointer is drawn over the grab itself: its rows no longer show
        // the screen and are read again next time.
        const RowBand covered =
            pointer_->drawInto(grabber_->pixels(), static_cast<std::int64_t>(area_.width) * 4, area_);
        changed.add(covered.first, covered.end);
        staleRows_.add(covered.first, covered.end);
    }
    history_.record(changed);
}

void X11CaptureStream::convert(const Nv12BufferPool::Lease& lease) {
    const std::int64_t bytesPerRow = static_cast<std::int64_t>(area_.width) * 4;
    const BgrxImage source{grabber_->pixels(), bytesPerRow, area_.width, area_.height};
    const Nv12Image& destination = lease.image;
    const auto changed = history_.changedSince(*lease.holds);
    *lease.holds = history_.latest();
    if (scaler_) return scaler_->convert(source, destination);
    if (!changed) return convertBgrxToNv12(source, destination);
    // The buffer holds an earlier picture: only the rows changed since then.
    const RowBands bands = changed->forPicture(destination.height, kMaximumConvertBands);
    for (const RowBand& band : bands.bands()) {
        const int rows = band.end - band.first;
        convertBgrxToNv12(BgrxImage{source.data + band.first * bytesPerRow, bytesPerRow, source.width, rows},
                          Nv12Image{destination.luma + band.first * destination.lumaBytesPerRow,
                                    destination.lumaBytesPerRow,
                                    destination.chroma + band.first / 2 * destination.chromaBytesPerRow,
                                    destination.chromaBytesPerRow, destination.width, rows});
    }
}

bool X11CaptureStream::waitUntil(std::chrono::steady_clock::time_point deadline, bool watchServer) {
    if (wake_->stopRequested()) return false;
    const Connection& connection = *connection_;
    connection.flush();
    // Events xcb already read (with a reply) are not on the socket any more.
    if (watchServer && handleEvents(false)) return true;
    pollfd fds[2] = {{wake_->fd(), POLLIN, 0}, {xcb_get_file_descriptor(connection.get()), POLLIN, 0}};
    const auto left =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    ppoll(fds, watchServer ? 2 : 1, &timeout, nullptr);
    wake_->consume();
    return !wake_->stopRequested();
}

bool X11CaptureStream::handleEvents(bool readServer) {
    xcb_connection_t* c = connection_->get();
    bool any = false;
    while (xcb_generic_event_t* raw = readServer ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c)) {
        Event event(raw);
        any = true;
        if (damage_->handleEvent(*event) || monitor_->handleEvent(*event)) continue;
        if (pointerWatch_) pointerWatch_->handleEvent(*event);
    }
    return any;
}

void X11CaptureStream::run() {
    const Connection& connection = *connection_;
    const std::shared_ptr<FrameSlots> slots = configuration_.frameSlots;
    FramePacer pacer(configuration_.minimumFrameInterval, FramePacer::Clock::now());
    // A picture that was not taken is grabbed again: wake up for it.
    PendingChange pending([weak = std::weak_ptr<WakeSignal>(wake_)] {
        if (auto wake = weak.lock()) wake->notify();
    });
    // What the monitor showed before we watched is unknown.
    pending.markChanged();
    // How long reading and converting a picture takes, smoothed; a little
    // is added for the hand-over to the encoder.
    std::uint64_t prepareEstimate = 0;
    constexpr std::uint64_t kHandOverAllowance = 1'000'000;
    // When the next idle sample is due: at the first tick after a picture,
    // then each kIdleSampleInterval.
    FramePacer::Clock::time_point nextIdleSample{};

    auto wakeAt = pacer.nextTick();
    // Whether the X server may wake the thread: not while it waits for a
    // tick anyway, when what the server says can wait until then.
    bool watchServer = false;
    for (;;) {
        if (!waitUntil(wakeAt, watchServer)) return;
        const auto now = FramePacer::Clock::now();
        const bool tickDue = now >= pacer.nextTick();

        handleEvents(true);
        if (connection.hasFailed()) return fail(lostError());

        auto moved = monitor_->check(now);
        if (!moved) return fail(connection.hasFailed() ? lostError() : moved.error());
        if (*moved) {
            if (Status prepared = prepareFor(**moved); !prepared) return fail(prepared.error());
            // Another part of the screen, with no damage there to say so.
            pending.markChanged();
        }
        if (RowBands damaged = damage_->takeChangesWithin(area_); !damaged.empty()) {
            staleRows_.add(damaged);
            pending.markChanged();
        }
        if (pointerWatch_ && now >= pointerWatch_->nextLook()) {
            pointerWatch_->looked(now);
            if (pointer_->update(area_)) pending.markChanged();
        }
        // The encoder wants a picture (a key frame) whether or not anything changed.
        if (slots && slots->takePictureRequest()) pending.markChanged();
        if (connection.hasFailed()) return fail(lostError());

        if (!pending.needsFrame()) {
            if (tickDue && now >= nextIdleSample) {
                pacer.tick(now);
                nextIdleSample = now + kIdleSampleInterval;
                deliver(CaptureSample{true, CaptureOutputType::screen, CaptureFrameStatus::idle, nullptr, nullptr});
            }
            wakeAt = std::min(std::max(nextIdleSample, pacer.nextTick()), monitor_->nextLook());
            if (pointerWatch_) wakeAt = std::min(wakeAt, pointerWatch_->nextLook());
            // A pointer already known to have moved is looked at when its
            // time comes; its further events can wait for that.
            watchServer = !(pointerWatch_ && pointerWatch_->changed());
            continue;
        }
        watchServer = false;
        // At most one picture a minimum frame interval.
        wakeAt = pacer.nextTick();
        if (!tickDue) continue;
        // Without a free buffer (every one still downstream) or a picture
        // (the screen changing size under us), the change stays pending for
        // the next tick.
        auto lease = pool_->acquire();
        if (!lease) {
            wakeAt = now + pacer.interval();
            continue;
        }
        // Only for a picture the encoder can take, and not so early that
        // it would wait for the encoder. Without a slot, a release wakes us.
        std::shared_ptr<const void> slot;
        if (slots) {
            auto claim =
                claimFrameSlot(*slots, uptimeNanoseconds(), prepareEstimate + kHandOverAllowance, pacer.interval());
            if (!claim.slot) {
                wakeAt = now + claim.retryIn;
                continue;
            }
            slot = std::move(claim.slot);
        }
        // The pointer drawn in is where it is now, not where it was at the
        // last look.
        if (pointerWatch_ && pointerWatch_->changed()) {
            pointerWatch_->looked(now);
            pointer_->update(area_);
        }
        FrameStageTimes stages;
        stages.grabStartNanoseconds = uptimeNanoseconds();
        const RowBands grabbed = staleRows_.forPicture(area_.height, kMaximumGrabBands);
        if (!grabber_->grab(area_, grabbed)) {
            if (connection.hasFailed()) return fail(lostError());
            monitor_->lookSoon();
            continue;
        }
        pacer.tick(now);
        nextIdleSample = {};
        wakeAt = pacer.nextTick();
        stages.grabEndNanoseconds = uptimeNanoseconds();
        auto receipt = pending.frameGrabbed();
        takeGrabbedRows(grabbed);
        convert(*lease);
        stages.convertEndNanoseconds = uptimeNanoseconds();
        const std::uint64_t took = stages.convertEndNanoseconds - stages.grabStartNanoseconds;
        prepareEstimate = prepareEstimate == 0 ? took : (prepareEstimate * 3 + took) / 4;
        deliver(CaptureSample{true, CaptureOutputType::screen, CaptureFrameStatus::complete, lease->buffer,
                              std::move(receipt), stages, std::move(slot)});
    }
}

} // namespace pravex::x11
