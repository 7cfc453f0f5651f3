#pragma once
// The output thread of one compression session: it takes the session's
// frames in the order they were submitted, runs each through the codec and
// calls the output handlers of the frames that finished, one call per frame.
//
// The thread keeps the codec and its queue alive on its own, so the session
// may be dropped from inside an output handler: stop() then lets the thread
// finish by itself instead of waiting for it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "media/ffmpeg/ffmpeg_encoder_codec.hpp"

namespace pravex::ffmpeg {

class EncoderWorker {
public:
    explicit EncoderWorker(std::shared_ptr<EncoderCodec> codec);
    ~EncoderWorker();
    EncoderWorker(const EncoderWorker&) = delete;
    EncoderWorker& operator=(const EncoderWorker&) = delete;

    // Queues the frame; invalidSession once stopped.
    std::int32_t submit(EncodeJob job);
    bool stopped() const;
    // Drops the queued frames, and those inside the encoder, without output,
    // and closes the encoder. Safe to call more than once and from an output
    // handler.
    void stop();

private:
    struct Queue {
        explicit Queue(std::shared_ptr<EncoderCodec> codec) : codec(std::move(codec)) {}
        void run();

        const std::shared_ptr<EncoderCodec> codec;
        mutable std::mutex mutex; // guards the fields below
        std::condition_variable wake;
        std::deque<EncodeJob> jobs;
        bool stopping = false;
    };

    std::shared_ptr<Queue> queue_;
    std::mutex stopMutex_;
    std::thread thread_;
};

} // namespace pravex::ffmpeg
