#pragma once
// What the capture thread waits on besides its X connection and its
// deadline: a stop, or a frame slot or a refused picture that lets it grab
// again. Any thread may call stop() and notify(); the capture thread waits
// on fd() and takes the wake-up with consume(). Shared with whoever wakes
// it (frame slots, picture receipts), so it may outlive the stream.

#include <atomic>

namespace pravex::x11 {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // -1 when no eventfd could be made.
    int fd() const { return fd_; }
    void notify();
    void stop();
    bool stopRequested() const { return stopRequested_.load(); }
    // Clears the wake-up so that the next wait blocks.
    void consume();

private:
    int fd_ = -1;
    std::atomic<bool> stopRequested_{false};
};

} // namespace pravex::x11
