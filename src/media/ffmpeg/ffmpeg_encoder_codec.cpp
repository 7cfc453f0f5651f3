/*
 * Runs one encoder behind codecMutex_ and pairs its packets with the frames that wait for them. A
 * frame first makes sure the open encoder matches the current properties, then is queued in
 * pending_, sent, and followed by a read of the packets that are ready. Handlers are never called
 * here under the lock: they are collected as completions, which the caller passes to deliver()
 * afterwards.
 */
#include "media/ffmpeg/ffmpeg_encoder_codec.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "media/ffmpeg/ffmpeg_frame_input.hpp"

namespace pravex::ffmpeg {

// Moves each sample out but leaves the vector filled, so a list must be delivered only once.
void deliver(std::vector<Completion>& completions) {
    for (auto& completion : completions)
        completion.handler(completion.status, std::move(completion.sample));
}

EncoderCodec::EncoderCodec(int width, int height, FfmpegEncoderOptions options,
                           std::vector<EncoderCandidate> candidates, std::string passedOver)
    : width_(width), height_(height), options_(std::move(options)), candidates_(std::move(candidates)),
      passedOver_(std::move(passedOver)), threading_(std::thread::hardware_concurrency()) {}

// Takes configMutex_ alone, so it does not wait for a frame being encoded; the new value is picked
// up by the next prepare() or encode().
std::int32_t EncoderCodec::setProperty(CompressionProperty key, const CompressionPropertyValue& value) {
    std::lock_guard lock(configMutex_);
    return applyProperty(config_, key, value);
}

int EncoderCodec::prepare(std::vector<Completion>& completions) {
    std::lock_guard codecLock(codecMutex_);
    return reopenIfNeeded(completions);
}

// chosen_ is kept, so a later prepare() or encode() would open the same candidate again.
void EncoderCodec::close() {
    std::lock_guard codecLock(codecMutex_);
    pending_.clear();
    encoder_.reset();
}

// The encoder is opened here, with the properties set so far, and not when
// the session is made: the service sets them right after creation and
// libavcodec cannot change them on an open encoder.
int EncoderCodec::reopenIfNeeded(std::vector<Completion>& completions) {
    EncoderConfig config;
    {
        // Copies the properties so that configMutex_ is not held while an encoder opens. The lock
        // order is codecMutex_, then configMutex_.
        std::lock_guard lock(configMutex_);
        config = config_;
    }
    // Until a candidate has opened, the choice may still fall on libx265, so its threading is
    // worked out then too.
    const bool x265 = chosen_ == nullptr || chosen_->kind == EncoderKind::x265;
    // A hardware encoder keeps the value it was opened with, so a change in threading can never
    // make the comparison below re-open it.
    config.singleThreaded = x265 ? x265SingleThreaded() : encoder_ && encoder_->config.singleThreaded;
    if (encoder_ && encoder_->config == config) return 0;
    // Must come before the reset, which would lose the outputs still inside the old encoder.
    if (encoder_) drain(completions);
    encoder_.reset();
    if (chosen_ == nullptr) return openFirst(config);
    // Only the chosen candidate is tried again. If it fails, encoder_ stays null and the next call
    // makes a new attempt.
    OpenAttempt attempt = openEncoder(*chosen_, width_, height_, config, options_);
    if (!attempt.encoder) {
        log::linef("[FFmpegEncoder] {} could not re-open at {}x{}: {}", chosen_->name, width_, height_, attempt.reason);
        return attempt.status;
    }
    encoder_ = std::move(attempt.encoder);
    logOpened(*encoder_, width_, height_, {});
    return 0;
}

bool EncoderCodec::x265SingleThreaded() {
    switch (options_.x265Threading) {
    case X265Threading::pool:
        return false;
    case X265Threading::oneThread:
        return true;
    case X265Threading::adaptive:
        break;
    }
    const auto now = X265ThreadingPolicy::Clock::now();
    if (now >= nextCpuSample_) {
        // Set before measuring, so a sample that yields nothing also waits a full interval; the
        // policy then keeps its last answer.
        nextCpuSample_ = now + X265ThreadingPolicy::kSampleInterval;
        if (auto others = cpuUseOfOthers_.sample()) threading_.update(*others, now);
    }
    return threading_.singleThreaded();
}

// Tries the encoders in order; the first that opens is the session's from
// then on.
int EncoderCodec::openFirst(const EncoderConfig& config) {
    // Returned as it is when there are no candidates.
    int lastStatus = AVERROR_ENCODER_NOT_FOUND;
    std::string failures = passedOver_;
    for (const auto& candidate : candidates_) {
        OpenAttempt attempt = openEncoder(candidate, width_, height_, config, options_);
        if (attempt.encoder) {
            encoder_ = std::move(attempt.encoder);
            // Points into candidates_, which is const and so keeps its elements in place for the
            // codec's life.
            chosen_ = &candidate;
            logOpened(*encoder_, width_, height_, failures);
            return 0;
        }
        lastStatus = attempt.status;
        if (!failures.empty()) failures += "; ";
        failures += candidate.name + ": " + attempt.reason;
    }
    log::linef("[FFmpegEncoder] No HEVC encoder opens at {}x{}: {}", width_, height_, failures);
    return lastStatus;
}

// Hands out whatever the encoder still holds.
void EncoderCodec::drain(std::vector<Completion>& completions) {
    // A null frame starts the flush. The context takes no more frames after it, so the encoder has
    // to be replaced afterwards.
    if (avcodec_send_frame(encoder_->context.get(), nullptr) >= 0) receivePackets(completions);
    // Frames that got no packet still have their handlers called, with status 0 and no sample.
    for (auto& pending : pending_)
        completions.push_back({std::move(pending.handler), 0, nullptr});
    pending_.clear();
}

void EncoderCodec::encode(EncodeJob job, std::vector<Completion>& completions) {
    // Taken before the lock, so the measured time includes waiting for another frame and any
    // re-open.
    const std::uint64_t start = uptimeNanoseconds();
    std::lock_guard codecLock(codecMutex_);
    if (int status = reopenIfNeeded(completions); status < 0 || !encoder_) {
        // Each failure path hands the job's handler over exactly once, so the caller hears about
        // every frame.
        completions.push_back({std::move(job.handler), status < 0 ? status : AVERROR(EINVAL), nullptr});
        return;
    }
    FramePtr upload;
    AVFrame* frame = nullptr;
    if (int status = fillEncoderInput(*encoder_, *job.image, upload, frame); status < 0) {
        completions.push_back({std::move(job.handler), status, nullptr});
        return;
    }
    // Nothing below reads the image, so this reference is dropped before the encoder runs.
    job.image.reset();
    frame->pts = job.pts;
    frame->pict_type = job.forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->color_range = AVCOL_RANGE_MPEG;

    // Queued before sending, because receivePackets() finds a packet's handler by its pts. The
    // lock is held throughout, so on failure the last entry is still this frame.
    pending_.push_back({job.pts, std::move(job.handler), start});
    if (int status = avcodec_send_frame(encoder_->context.get(), frame); status < 0) {
        completions.push_back({std::move(pending_.back().handler), status, nullptr});
        pending_.pop_back();
        return;
    }
    receivePackets(completions);
}

// Relies on pending_ being in rising pts order and on packets coming out in that order, which
// holds without B-frames. With 7 and 8 pending, a packet with pts 8 completes 7 with no sample,
// then 8 with its sample.
void EncoderCodec::receivePackets(std::vector<Completion>& completions) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return;
    for (;;) {
        const int status = avcodec_receive_packet(encoder_->context.get(), packet.get());
        // Both are normal ends: the encoder wants another frame, or a flush is finished.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) {
            // The encoder failed the oldest frame it holds.
            if (!pending_.empty()) {
                completions.push_back({std::move(pending_.front().handler), status, nullptr});
                pending_.pop_front();
            }
            return;
        }
        // Frames the encoder skipped come before this one and get no sample.
        while (!pending_.empty() && pending_.front().pts < packet->pts) {
            completions.push_back({std::move(pending_.front().handler), 0, nullptr});
            pending_.pop_front();
        }
        if (!pending_.empty() && pending_.front().pts == packet->pts) {
            auto sample = samples_.build(*packet);
            // The times are written while the sample is still mutable; the completion holds it as
            // const.
            sample->encodeStartNanoseconds = pending_.front().startNanoseconds;
            sample->encodeEndNanoseconds = uptimeNanoseconds();
            completions.push_back({std::move(pending_.front().handler), 0, std::move(sample)});
            pending_.pop_front();
        }
        av_packet_unref(packet.get());
    }
}

} // namespace pravex::ffmpeg
