/*
 * Turns captured pictures into HEVC frames through a platform compression session, which is
 * rebuilt when the picture size or the wanted bit rate changes. encode checks the session,
 * reserves an in-flight slot, finds or builds a pixel buffer and submits it; the platform later
 * calls a handler that updates the timing estimates, gives up the capture token, builds the
 * EncodedFrame and hands it to onEncodedFrame. Submission and output share counters, estimates and
 * cached parameter sets under stateLock_, which is released before calls to the session, the frame
 * slots or the callbacks. A reserved slot must be given back however its frame ends, or later
 * frames are refused.
 */
#include "media/encoder_service.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/log.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

namespace {

constexpr std::uint64_t kProgressLogEveryFrames = 30;
constexpr std::int64_t kBgraBytesPerPixel = 4;

// The domain is compared as well as the code, since errors of different domains can carry the same
// number.
bool isError(const Error& error, EncoderServiceError code) {
    return error.domain() == "EncoderServiceError" && error.code() == static_cast<std::int64_t>(code);
}

// A sample is a sync sample unless its first attachment dictionary says
// NotSync = true; anything missing or of another type counts as sync.
bool sampleIsKeyFrame(const CompressedSample& sample) {
    if (!sample.attachments || sample.attachments->empty()) return true;
    const auto& notSync = sample.attachments->front().notSync;
    if (!notSync) return true;
    const bool* flag = std::get_if<bool>(&*notSync);
    if (flag == nullptr) return true;
    return !*flag;
}

} // namespace

// The service has to be owned by a shared_ptr: submit gives its output handler weak_from_this(),
// which is empty for an object owned in another way, and the handler would then drop the output.
std::shared_ptr<EncoderService> EncoderService::create(std::shared_ptr<VideoEncoderPlatform> platform,
                                                       const Clock& clock) {
    return std::make_shared<EncoderService>(Token{}, std::move(platform), clock);
}

EncoderService::EncoderService(Token, std::shared_ptr<VideoEncoderPlatform> platform, const Clock& clock)
    : platform_(std::move(platform)), clock_(clock) {}

// By the time this runs the weak pointers held by output handlers have expired, so a handler
// called while the session is being invalidated returns without touching the service.
EncoderService::~EncoderService() { invalidateSession(); }

// Returns true once the session has accepted the frame, not once it is encoded; the result or a
// later failure arrives through the callbacks. False means that the frame was not taken, with
// onError called unless the encoder was merely busy.
bool EncoderService::encode(const CapturedFrame& frame) {
    // Must come before the request is made: a rebuild zeroes the frame and in-flight counts, and a
    // slot reserved earlier would itself look like a frame in flight and hold the rebuild up.
    if (Status configured = configureSession(frame.metadata.width, frame.metadata.height); !configured) {
        return fail(configured.error());
    }
    // From here on the frame holds a slot. A failed conversion gives it back below, submit gives
    // it back itself when it fails, and after a successful submit the output handler does so.
    Result<EncodeRequest> request = makeEncodeRequest();
    if (!request) return fail(request.error());

    // A frame that brings its own pixel buffer is encoded from it without a copy; only raw rows go
    // through makePixelBuffer.
    std::shared_ptr<const PixelBuffer> image = frame.pixelBuffer;
    if (!image) {
        Result<std::shared_ptr<const PixelBuffer>> converted = makePixelBuffer(frame);
        if (!converted) {
            releaseFrameSlot();
            return fail(converted.error());
        }
        image = std::move(converted).value();
    }

    if (Status submitted = submit(std::move(image), frame, *request); !submitted) return fail(submitted.error());
    std::shared_ptr<FrameSlots> slots;
    std::uint64_t freeAt = 0;
    {
        // Done after submit, so the count may already be 0 if the output has come back; then no
        // busy time is announced here. With 2 or more in flight the encoder is still on an earlier
        // frame, and noteEncoderProgress announces the time when that one ends.
        std::lock_guard lock(stateLock_);
        // The encoder was idle and starts on this frame now.
        if (framesInFlight_ == 1 && frameSlots_) {
            slots = frameSlots_;
            freeAt = clock_.uptimeNanoseconds() + estimateFor(request->forceKeyFrame);
        }
    }
    if (slots) slots->setEncoderFreeAt(freeAt);
    return true;
}

// Takes effect without a rebuild: makeEncodeRequest uses the stored interval from the next frame
// on, a live session is told directly, and later sessions read it when they are configured. Values
// below 1 become 1, which makes each frame a key frame.
void EncoderService::setPreferredKeyFrameIntervalFrames(std::int64_t frames) {
    const std::int64_t interval = std::max<std::int64_t>(frames, 1);
    std::shared_ptr<CompressionSession> session;
    std::int64_t width = 0;
    std::int64_t height = 0;
    {
        std::lock_guard lock(stateLock_);
        preferredKeyFrameIntervalFrames_ = interval;
        session = compressionSession_;
        width = configuredWidth_;
        height = configuredHeight_;
    }
    if (!session) return;
    // The limit is given both in frames and in seconds, and the two have to agree: 120 frames at
    // 60 frames per second would be 2.0 seconds.
    setProperty(*session, CompressionProperty::maxKeyFrameInterval, interval, "MaxKeyFrameInterval", width, height);
    setProperty(*session, CompressionProperty::maxKeyFrameIntervalDuration,
                static_cast<double>(interval) / static_cast<double>(framesPerSecond), "MaxKeyFrameIntervalDuration",
                width, height);
}

// Callers copy this pointer under the lock and use the copy after releasing it, so replacing the
// slots does not disturb a call under way. Null turns the pacing off.
void EncoderService::setFrameSlots(std::shared_ptr<FrameSlots> slots) {
    std::lock_guard lock(stateLock_);
    frameSlots_ = std::move(slots);
}

// A key frame takes the encoder several frames' time: it neither counts
// towards the estimate of the others (the pictures after it would be read
// too late, with the encoder idle), nor is it expected to take theirs (the
// picture behind it would be read too early and wait).
std::uint64_t EncoderService::estimateFor(bool keyFrame) const {
    // An estimate of 0 means that nothing of that kind has been measured yet. Each kind then falls
    // back on the other, and the result is 0 only while both are unknown. The caller holds
    // stateLock_.
    if (keyFrame && keyFrameEstimateNanoseconds_ != 0) return keyFrameEstimateNanoseconds_;
    return encodeEstimateNanoseconds_ != 0 ? encodeEstimateNanoseconds_ : keyFrameEstimateNanoseconds_;
}

// Runs at the start of the output handler, before the slot is released, also for failed frames
// whose sample may be null. It learns from the time the frame took and tells capture when the
// encoder is expected to be free; 0 is passed when no other frame is waiting.
void EncoderService::noteEncoderProgress(const std::shared_ptr<const CompressedSample>& sample) {
    std::shared_ptr<FrameSlots> slots;
    std::uint64_t freeAt = 0;
    {
        std::lock_guard lock(stateLock_);
        // A start of 0 counts as not measured, and the order is checked because the unsigned
        // subtraction would otherwise wrap to a huge duration and spoil the average.
        if (sample && sample->encodeEndNanoseconds >= sample->encodeStartNanoseconds &&
            sample->encodeStartNanoseconds != 0) {
            const std::uint64_t took = sample->encodeEndNanoseconds - sample->encodeStartNanoseconds;
            std::uint64_t& estimate =
                sampleIsKeyFrame(*sample) ? keyFrameEstimateNanoseconds_ : encodeEstimateNanoseconds_;
            // The first measurement is taken as it is, later ones weigh a quarter: with an
            // estimate of 8 ms and a frame that took 12 ms, (8 * 3 + 12) / 4 gives 9 ms.
            estimate = estimate == 0 ? took : (estimate * 3 + took) / 4;
        }
        slots = frameSlots_;
        // This frame still counts: with another one behind it (the one
        // submitted last), the encoder starts on that one now.
        if (framesInFlight_ >= 2) freeAt = clock_.uptimeNanoseconds() + estimateFor(lastRequestForcedKeyFrame_);
    }
    if (slots) slots->setEncoderFreeAt(freeAt);
}

void EncoderService::scheduleKeyFrame() {
    std::shared_ptr<FrameSlots> slots;
    {
        std::lock_guard lock(stateLock_);
        // The flag stays set until makeEncodeRequest grants a slot, so a frame refused because the
        // encoder is full does not use it up. Several calls before that yield one key frame.
        forceNextKeyFrame_ = true;
        slots = frameSlots_;
    }
    // On a still screen nothing would be captured, and the key frame would
    // wait for the next change: ask for a picture now.
    if (slots) slots->requestPicture();
}

// Makes sure that a session of this size and of the currently wanted bit rate exists. A rebuild
// happens only with nothing in flight. Suppose the limit falls from 20 to 8 Mbit/s with two frames
// in flight: new frames are refused quietly until both outputs are in, then the next one gets a
// new session, which begins with a key frame.
Status EncoderService::configureSession(std::int64_t width, std::int64_t height) {
    std::int64_t inFlight = 0;
    std::int64_t bitrate = 0;
    {
        std::lock_guard lock(stateLock_);
        bitrate = bitrateFor(width, height);
        const bool sameSize = compressionSession_ && configuredWidth_ == width && configuredHeight_ == height;
        // The usual way out, taken for nearly each frame of a steady stream. It also lets frames
        // of a size being left through while the bit rate is unchanged.
        if (sameSize && currentTargetBitrateBps_ == bitrate) return Ok{};
        // The last frames of a size being left go on as they were.
        if (sameSize && leavingSize_ == std::pair{width, height}) return Ok{};
        inFlight = framesInFlight_;
        // A change that was asked for waits, refusing frames quietly, until
        // the encoder has finished what it holds.
        const bool asked = sameSize || leavingSize_.has_value();
        // tooManyFramesInFlight is the one code that fail does not report. An unannounced change
        // of size gets reconfigurationWhileEncoding instead, which does reach onError.
        if (inFlight != 0 && asked) return makeError(EncoderServiceError::tooManyFramesInFlight);
    }
    if (inFlight != 0) return makeError(EncoderServiceError::reconfigurationWhileEncoding);

    // The old session goes before the new one is made. If creation fails, the service is left
    // without a session and the next frame tries again from the start.
    invalidateSession();

    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr auto int32Min = std::numeric_limits<std::int32_t>::min();
    // Checked before the casts below, which would otherwise cut a larger value down to a different
    // size.
    if (width > int32Max || height > int32Max || width < int32Min || height < int32Min) {
        return makeError(EncoderServiceError::compressionSessionCreationFailed, CompressionStatus::invalidParameter);
    }
    const EncoderSpecification requirements{.requireHardwareAcceleratedVideoEncoder = true,
                                            .enableLowLatencyRateControl = true};
    VideoEncoderPlatform::Creation creation = platform_->createCompressionSession(
        static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), kVideoCodecTypeHEVC, requirements);
    if (creation.status != CompressionStatus::ok || !creation.session) {
        return makeError(EncoderServiceError::compressionSessionCreationFailed, creation.status);
    }

    std::int64_t interval = 0;
    bool limited = false;
    {
        // The fields are filled in only once a session exists, so a failed attempt is never
        // mistaken for a configured size. The bit rate is the one read at the top; if the limit
        // was changed since, the next frame sees the difference and rebuilds.
        std::lock_guard lock(stateLock_);
        compressionSession_ = creation.session;
        configuredWidth_ = width;
        configuredHeight_ = height;
        currentTargetBitrateBps_ = bitrate;
        interval = preferredKeyFrameIntervalFrames_;
        // The announced change is complete once a session of another size is in place. A new
        // session of the same old size leaves the announcement standing.
        if (leavingSize_ != std::pair{width, height}) leavingSize_.reset();
        limited = bitrateLimitBps_ > 0 && bitrate == bitrateLimitBps_;
    }
    if (limited) {
        log::linef("[EncoderService] New session at {}x{}, bit rate limited to {} kbit/s", width, height,
                   bitrate / 1000);
    }

    CompressionSession& session = *creation.session;
    // Properties are applied before the first frame is submitted. One that the encoder refuses is
    // logged by setProperty and the session is used without it.
    setProperty(session, CompressionProperty::realTime, true, "RealTime", width, height);
    // Without reordering, frames come out in the order they went in, and none is held back to wait
    // for a later picture.
    setProperty(session, CompressionProperty::allowFrameReordering, false, "AllowFrameReordering", width, height);
    setProperty(session, CompressionProperty::profileLevel, CompressionProfileLevel::hevcMainAutoLevel, "ProfileLevel",
                width, height);
    setProperty(session, CompressionProperty::averageBitRate, bitrate, "AverageBitRate", width, height);
    setProperty(session, CompressionProperty::expectedFrameRate, framesPerSecond, "ExpectedFrameRate", width, height);
    setProperty(session, CompressionProperty::maxKeyFrameInterval, interval, "MaxKeyFrameInterval", width, height);
    setProperty(session, CompressionProperty::maxKeyFrameIntervalDuration,
                static_cast<double>(interval) / static_cast<double>(framesPerSecond), "MaxKeyFrameIntervalDuration",
                width, height);
    setProperty(session, CompressionProperty::colorPrimaries, ColorStandard::itur709_2, "ColorPrimaries", width,
                height);
    setProperty(session, CompressionProperty::transferFunction, ColorStandard::itur709_2, "TransferFunction", width,
                height);
    setProperty(session, CompressionProperty::yCbCrMatrix, ColorStandard::itur709_2, "YCbCrMatrix", width, height);
    // A session that cannot prepare fails its frames instead, which reports
    // the status where it matters.
    (void)session.prepareToEncodeFrames();
    return Ok{};
}

// Reads the limit, so the caller must hold stateLock_. A limit can only lower the recommended
// rate: with 20 Mbit/s recommended, a limit of 8 gives 8 and a limit of 30 gives 20.
std::int64_t EncoderService::bitrateFor(std::int64_t width, std::int64_t height) const {
    const std::int64_t own = NetworkProtocol::recommendedVideoBitrateBps(width, height, framesPerSecond);
    return bitrateLimitBps_ > 0 ? std::min(own, bitrateLimitBps_) : own;
}

// Only stores the value; configureSession compares rates on the next frame and rebuilds the
// session if the result differs. Zero or less removes the limit.
void EncoderService::setTargetBitrateLimit(std::int64_t bitsPerSecond) {
    std::lock_guard lock(stateLock_);
    bitrateLimitBps_ = std::max<std::int64_t>(bitsPerSecond, 0);
}

// Announces that frames of another size are coming. Until they do, a changed bit rate does not
// rebuild the session, which would be thrown away soon after, and the first frames of the new size
// are refused quietly while old ones are in flight. Without a session there is no size to leave.
void EncoderService::expectNewFrameSize() {
    std::lock_guard lock(stateLock_);
    if (compressionSession_) leavingSize_ = std::pair{configuredWidth_, configuredHeight_};
}

// True while an announced size change is outstanding or the live session runs at another rate than
// the one now wanted. Without a session the answer is false, even if a size change was announced
// earlier.
bool EncoderService::reconfigurationPending() const {
    std::lock_guard lock(stateLock_);
    if (!compressionSession_) return false;
    return leavingSize_.has_value() || bitrateFor(configuredWidth_, configuredHeight_) != currentTargetBitrateBps_;
}

std::int64_t EncoderService::targetBitrateBps() const {
    std::lock_guard lock(stateLock_);
    return currentTargetBitrateBps_;
}

// Ends the session and clears what belongs to it: counts, the key frame request and the cached
// parameter sets. The timing estimates, the bit rate limit, the key frame interval and an
// announced size change outlive it. Harmless when there is no session.
void EncoderService::invalidateSession() {
    std::shared_ptr<CompressionSession> session;
    {
        std::lock_guard lock(stateLock_);
        session = std::move(compressionSession_);
        compressionSession_.reset();
        configuredWidth_ = 0;
        configuredHeight_ = 0;
        submittedFrameCount_ = 0;
        encodedFrameCount_ = 0;
        currentTargetBitrateBps_ = initialTargetBitrateBps;
        framesInFlight_ = 0;
        // No request is lost here, since the frame count is back at 0 and the next session's first
        // frame is forced to be a key frame anyway.
        forceNextKeyFrame_ = false;
        lastVPS_.reset();
        lastSPS_.reset();
        lastPPS_.reset();
    }
    // Called without the lock so that an output handler running in the meantime can take it.
    if (session) session->invalidate();
}

void EncoderService::setProperty(CompressionSession& session, CompressionProperty key,
                                 const CompressionPropertyValue& value, const char* label, std::int64_t width,
                                 std::int64_t height) {
    const std::int32_t status = session.setProperty(key, value);
    if (status == CompressionStatus::ok) return;
    log::linef("[EncoderService] Compression property {} unsupported/failed at {}x{}: {}", label, width, height,
               status);
}

// Reserves a slot and fixes what the frame needs to know about the stream: its index, whether it
// must be a key frame, and the rate in force. All of it happens under one lock, so two requests
// cannot share an index or overrun maxFramesInFlight.
Result<EncoderService::EncodeRequest> EncoderService::makeEncodeRequest() {
    std::lock_guard lock(stateLock_);
    // Refused before anything is changed: neither the frame index nor a pending key frame request
    // is used up.
    if (framesInFlight_ >= maxFramesInFlight) {
        return makeError(EncoderServiceError::tooManyFramesInFlight);
    }
    const auto interval = static_cast<std::uint64_t>(std::max<std::int64_t>(preferredKeyFrameIntervalFrames_, 1));
    EncodeRequest request;
    // Regular key frames follow the index, not the last key frame: with an interval of 60 they
    // fall on 0, 60 and 120, and one asked for at 50 does not move the one at 60.
    request.forceKeyFrame = forceNextKeyFrame_ || submittedFrameCount_ == 0 || submittedFrameCount_ % interval == 0;
    forceNextKeyFrame_ = false;
    lastRequestForcedKeyFrame_ = request.forceKeyFrame;
    request.streamFrameIndex = submittedFrameCount_;
    ++submittedFrameCount_;
    ++framesInFlight_;
    // Rounded down to whole kbit/s but kept at 1 or more, so a rate of 500 bit/s is given as 1.
    request.targetBitrateKbps = std::max<std::int64_t>(currentTargetBitrateBps_ / 1000, 1);
    return request;
}

// Raw frames are BGRA rows. A frame whose data is shorter than its rows claim
// is refused rather than read past its end.
Result<std::shared_ptr<const PixelBuffer>> EncoderService::makePixelBuffer(const CapturedFrame& frame) const {
    const std::int64_t width = frame.metadata.width;
    const std::int64_t height = frame.metadata.height;
    const std::int64_t sourceBytesPerRow = frame.bytesPerRow;
    // The bounds keep width * 4 within 32 bits, and the division by height keeps the source size
    // below from overflowing 64 bits.
    constexpr std::int64_t maxDimension = std::numeric_limits<std::int32_t>::max() / kBgraBytesPerPixel;
    if (width <= 0 || height <= 0 || width > maxDimension || height > maxDimension || sourceBytesPerRow <= 0 ||
        sourceBytesPerRow > std::numeric_limits<std::int64_t>::max() / height) {
        return makeError(EncoderServiceError::pixelBufferCreationFailed);
    }
    // The last row must be there in full, including any padding at its end.
    if (static_cast<std::uint64_t>(sourceBytesPerRow * height) > frame.rawData.size()) {
        return makeError(EncoderServiceError::pixelBufferCreationFailed);
    }

    const std::int64_t bytesPerRow = width * kBgraBytesPerPixel;
    const auto size = static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(height);
    std::shared_ptr<std::uint8_t[]> storage;
    // The memory is not cleared first, as the loop below writes each byte of each row. Running out
    // of memory becomes an ordinary error for this frame.
    try {
        storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    } catch (const std::bad_alloc&) {
        return makeError(EncoderServiceError::pixelBufferCreationFailed);
    }
    std::uint8_t* base = storage.get();
    if (base == nullptr) return makeError(EncoderServiceError::pixelBufferBaseAddressUnavailable);

    // The buffer's rows are packed, the source's may not be. At a width of 100 a row takes 400
    // bytes: from source rows of 416 the first 400 are copied and 16 skipped, while rows of 300
    // are copied whole and the last 100 bytes zeroed.
    const auto rowBytes = static_cast<std::size_t>(std::min(sourceBytesPerRow, bytesPerRow));
    const std::uint8_t* source = frame.rawData.data();
    for (std::int64_t row = 0; row < height; ++row) {
        std::uint8_t* destination = base + row * bytesPerRow;
        std::memcpy(destination, source + row * sourceBytesPerRow, rowBytes);
        // A narrower source leaves the rest of the row black, not stale memory.
        if (rowBytes < static_cast<std::size_t>(bytesPerRow)) {
            std::memset(destination + rowBytes, 0, static_cast<std::size_t>(bytesPerRow) - rowBytes);
        }
    }

    std::array<PixelBuffer::Plane, 3> planes{};
    // BGRA has a single plane, so the other two entries stay empty and the plane count passed is
    // 1. The plane points into the storage that is handed over along with it.
    planes[0] = {base, bytesPerRow, height};
    return std::shared_ptr<const PixelBuffer>(
        std::make_shared<PixelBuffer>(width, height, PixelFormat::bgra8, planes, 1, std::move(storage)));
}

Status EncoderService::submit(std::shared_ptr<const PixelBuffer> image, const CapturedFrame& frame,
                              const EncodeRequest& request) {
    std::shared_ptr<CompressionSession> session;
    {
        std::lock_guard lock(stateLock_);
        session = compressionSession_;
    }
    // Configuration leaves a live session behind, so this is not expected;
    // should it happen, the slot is given back and the frame counts as failed
    // instead of waiting forever for an output that never comes.
    if (!session) {
        releaseFrameSlot();
        return makeError(EncoderServiceError::encodeFailed, CompressionStatus::invalidSession);
    }

    // Only the descriptive parts of the frame are copied for the handler, which therefore does not
    // hold on to the raw picture data while the encoder works.
    SourceInfo source{frame.metadata, frame.bytesPerRow, frame.pixelFormat, frame.stages};
    // The handler must not keep the service alive, so it holds it weakly and does nothing if the
    // service is gone when the output arrives.
    std::weak_ptr<EncoderService> weakSelf = weak_from_this();
    // The capture's in-flight token stays with the frame until the encoder is
    // done with it, and not a moment longer.
    auto handler = [weakSelf, source, request, token = frame.inFlightToken](
                       std::int32_t status, std::shared_ptr<const CompressedSample> sample) mutable {
        std::shared_ptr<EncoderService> self = weakSelf.lock();
        if (!self) return;
        // Capture hears of the free slot only once it knows when to use it.
        self->noteEncoderProgress(sample);
        token.reset();
        self->handleOutput(status, sample, source, request);
    };

    // Time is counted in frames of the stream rather than taken from the capture clock: at 60
    // frames per second, index 90 would be presented at 1.5 seconds. The capture time travels
    // separately in the frame's metadata.
    const MediaTime presentationTime{static_cast<std::int64_t>(request.streamFrameIndex),
                                     static_cast<std::int32_t>(framesPerSecond)};
    const MediaTime duration{1, static_cast<std::int32_t>(framesPerSecond)};
    const std::int32_t status =
        session->encodeFrame(std::move(image), presentationTime, duration, request.forceKeyFrame, std::move(handler));
    if (status != CompressionStatus::ok) {
        releaseFrameSlot();
        return makeError(EncoderServiceError::encodeFailed, status);
    }
    return Ok{};
}

// Stops at zero because invalidateSession resets the count: an output that arrives after such a
// reset cannot make it negative, which would let too many frames in later.
void EncoderService::releaseFrameSlot() {
    std::lock_guard lock(stateLock_);
    framesInFlight_ = std::max<std::int64_t>(framesInFlight_ - 1, 0);
}

// Always returns false so that encode can return its result directly. A full encoder is normal
// when capture is faster, so the caller learns of it only by the refusal.
bool EncoderService::fail(const Error& error) {
    if (isError(error, EncoderServiceError::tooManyFramesInFlight)) return false;
    if (onError) onError(error);
    return false;
}

// Each way through gives the slot back once: the failures through releaseFrameSlot, the success
// through completeRequest. That happens before the callbacks, so a slow receiver does not keep the
// slot occupied.
void EncoderService::handleOutput(std::int32_t status, const std::shared_ptr<const CompressedSample>& sample,
                                  const SourceInfo& source, const EncodeRequest& request) {
    if (status != CompressionStatus::ok) {
        releaseFrameSlot();
        if (onError) onError(makeError(EncoderServiceError::encodeFailed, status));
        return;
    }
    // A good status without a usable sample means that the frame was dropped, not that encoding
    // failed; nothing is reported.
    if (!sample || !sample->isValid) {
        releaseFrameSlot();
        return;
    }
    Result<EncodedFrame> built = buildEncodedFrame(sample, source, request);
    if (!built) {
        releaseFrameSlot();
        if (onError) onError(built.error());
        return;
    }
    EncodedFrame frame = completeRequest(std::move(built).value());
    if (frame.metadata.frameIndex % kProgressLogEveryFrames == 0) {
        log::linef("[EncoderService] HEVC encoded frame {}: {} bytes, keyFrame={}", frame.metadata.frameIndex,
                   frame.payload.size(), frame.isKeyFrame ? "true" : "false");
    }
    if (onEncodedFrame) onEncodedFrame(frame);
}

Result<EncodedFrame> EncoderService::buildEncodedFrame(const std::shared_ptr<const CompressedSample>& sample,
                                                       const SourceInfo& source, const EncodeRequest& request) const {
    const SampleDataBuffer* dataBuffer = sample->dataBuffer.get();
    if (dataBuffer == nullptr) return makeError(EncoderServiceError::missingBlockBuffer);
    const std::size_t length = dataBuffer->dataLength();
    if (length < 1) return makeError(EncoderServiceError::emptyEncodedPayload);

    Bytes payload;
    // The bytes can be shared only if one contiguous piece covers the whole length. When the first
    // piece is shorter, or the pointer cannot be had, the data is gathered into a copy.
    const SampleDataBuffer::Contiguous contiguous = dataBuffer->dataPointer();
    if (contiguous.status == CompressionStatus::ok && contiguous.contiguousLength == length &&
        contiguous.data != nullptr) {
        // The sample owns the bytes; the payload keeps it alive instead of copying.
        payload = Bytes::wrap(sample, contiguous.data, length);
    } else {
        std::vector<std::uint8_t> copy(length, 0);
        const std::int32_t status = dataBuffer->copyDataBytes(0, length, copy.data());
        if (status != CompressionStatus::ok) {
            return makeError(EncoderServiceError::blockBufferReadFailed, status);
        }
        payload = Bytes(std::move(copy));
    }

    // Taken from the sample and not from the request, because the encoder may also make key frames
    // that were not asked for.
    const bool isKeyFrame = sampleIsKeyFrame(*sample);

    std::optional<Bytes> vps;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    // The sets come in the order VPS, SPS, PPS. The HEVC SPS and PPS travel in the frame's h264SPS
    // and h264PPS fields.
    if (sample->formatDescription) {
        const auto& sets = sample->formatDescription->parameterSets;
        vps = sets[0];
        sps = sets[1];
        pps = sets[2];
    }

    EncodedFrame frame;
    frame.metadata.frameIndex = request.streamFrameIndex;
    frame.metadata.timestampNanoseconds = source.metadata.timestampNanoseconds;
    // Left unset until completeRequest stamps it.
    frame.metadata.encodeCompleteTimestampNanoseconds.reset();
    frame.metadata.width = source.metadata.width;
    frame.metadata.height = source.metadata.height;
    frame.metadata.isKeyFrame = isKeyFrame;
    frame.codec = VideoCodec::hevcAVCC;
    frame.payload = std::move(payload);
    frame.isKeyFrame = isKeyFrame;
    frame.sourceBytesPerRow = source.bytesPerRow;
    frame.sourcePixelFormat = source.pixelFormat;
    frame.targetBitrateKbps = request.targetBitrateKbps;
    frame.targetFramesPerSecond = framesPerSecond;
    frame.h264SPS = std::move(sps);
    frame.h264PPS = std::move(pps);
    frame.hevcVPS = std::move(vps);
    frame.stages = source.stages;
    frame.stages.encodeStartNanoseconds = sample->encodeStartNanoseconds;
    frame.stages.encodeEndNanoseconds = sample->encodeEndNanoseconds;
    return frame;
}

// The last step of a successful frame: frees its slot, stamps the time of completion and fills in
// missing parameter sets, under one lock.
EncodedFrame EncoderService::completeRequest(EncodedFrame frame) {
    std::lock_guard lock(stateLock_);
    framesInFlight_ = std::max<std::int64_t>(framesInFlight_ - 1, 0);
    ++encodedFrameCount_;
    frame.metadata.encodeCompleteTimestampNanoseconds = clock_.uptimeNanoseconds();
    // Sets that came with the frame replace the cached ones; a frame without them gets the cached
    // ones, so a receiver need not have seen the frame that first carried them. Each of the three
    // is handled by itself, and one not seen since the session began stays empty.
    auto adopt = [](std::optional<Bytes>& carried, std::optional<Bytes>& cached) {
        if (carried) {
            cached = carried;
        } else {
            carried = cached;
        }
    };
    adopt(frame.hevcVPS, lastVPS_);
    adopt(frame.h264SPS, lastSPS_);
    adopt(frame.h264PPS, lastPPS_);
    return frame;
}

} // namespace pravex
