/*
 * Runs a session's encode jobs on one thread, fed through a mutex-guarded queue that callers push
 * to and the thread pops from in order. Each job is encoded outside the lock, and its completions
 * are delivered before the next job is taken. Stopping sets a flag and empties the queue; the
 * thread then closes the codec as it leaves its loop.
 */
#include "media/ffmpeg/ffmpeg_encoder_worker.hpp"

#include <utility>
#include <vector>

namespace pravex::ffmpeg {

EncoderWorker::EncoderWorker(std::shared_ptr<EncoderCodec> codec) : queue_(std::make_shared<Queue>(std::move(codec))) {
    thread_ = std::thread([queue = queue_] { queue->run(); });
}

EncoderWorker::~EncoderWorker() { stop(); }

std::int32_t EncoderWorker::submit(EncodeJob job) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stopping) return CompressionStatus::invalidSession;
        queue_->jobs.push_back(std::move(job));
    }
    queue_->wake.notify_one();
    return CompressionStatus::ok;
}

bool EncoderWorker::stopped() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->stopping;
}

void EncoderWorker::stop() {
    std::lock_guard stopLock(stopMutex_);
    {
        // Swapped out under the queue mutex but destroyed after its release, so a destructor among
        // the jobs can still call submit() or stopped().
        std::deque<EncodeJob> dropped;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->stopping = true;
            dropped.swap(queue_->jobs);
        }
        queue_->wake.notify_one();
    }
    if (!thread_.joinable()) return;
    // An output handler runs on this thread, which cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void EncoderWorker::Queue::run() {
    for (;;) {
        EncodeJob job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (stopping) break;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        std::vector<Completion> completions;
        codec->encode(std::move(job), completions);
        deliver(completions);
    }
    codec->close();
}

} // namespace pravex::ffmpeg
