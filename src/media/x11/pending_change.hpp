#pragma once
// Remembers that the monitor changed until a picture holding the change has
// been taken downstream. XDamage tells a change once, and a monitor that
// moves or a pointer that moves are told once too; a picture can still be
// lost after that (no free buffer, a failed read, a sample dropped while the
// consumer was busy, a frame the encoder refused). Until a picture grabbed
// after the change is taken, the change stays pending and the stream grabs
// again.
//
// markChanged, needsFrame and frameGrabbed belong to the capture thread; the
// receipts it hands out report from any thread, also after the stream is
// gone (they share the state, not the PendingChange). A picture that was not
// taken calls onLost on the reporting thread: the capture thread may be
// waiting for something to do.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "media/capture_platform.hpp"

namespace pravex::x11 {

class PendingChange {
public:
    explicit PendingChange(std::function<void()> onLost = {});

    // Something on the monitor changed.
    void markChanged();
    // Whether to grab now: a change is not in any picture taken yet, and no
    // picture that holds all changes so far is still on its way.
    bool needsFrame() const;
    // A picture was grabbed now, holding every change marked so far. Its
    // receipt reports whether it was taken.
    std::shared_ptr<CaptureSampleReceipt> frameGrabbed();

private:
    struct State {
        std::mutex mutex;
        std::uint64_t changes = 0;             // changes marked so far
        std::uint64_t taken = 0;               // changes in the newest picture taken
        std::optional<std::uint64_t> onItsWay; // changes in the newest picture not yet reported
        std::function<void()> onLost;
    };
    std::shared_ptr<State> state_;
};

} // namespace pravex::x11
