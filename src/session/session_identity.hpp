#pragma once
// Which session a timer or a delayed step was made for.
//
// A session begins with every connect, reconnect, refusal, start and stop.
// Whatever is left to run later (a reconnect in 2 s, the hello's time
// limit, a display mode read, the start of capture) takes the current
// SessionIdentity when it is made and asks isCurrent() before it acts: a
// step whose session has ended since does nothing. That is the one way the
// session's parts ask "does this still belong to the current session?".
// The repeating timers (heartbeats, the receiver's silence, telemetry) are
// not steps of one session: they run from the receiver's acknowledgement
// until their owner stops them at a reconnect or a stop.
//
// Threads: the main queue only, like everything in the session.
//
// Lifetime: the SessionSequence belongs to the coordinator, which also owns
// every part that schedules steps. Once the sequence is gone no identity is
// current any more, so a step that outlives the coordinator does nothing
// and may hold a plain pointer to the part that made it.

#include <cstdint>
#include <memory>

namespace pravex {

class SessionIdentity {
public:
    // Belongs to no session: never current.
    SessionIdentity() = default;

    bool isCurrent() const {
        auto current = current_.lock();
        return current && *current == number_;
    }
    std::uint64_t number() const { return number_; }

private:
    friend class SessionSequence;
    SessionIdentity(std::weak_ptr<const std::uint64_t> current, std::uint64_t number)
        : current_(std::move(current)), number_(number) {}

    std::weak_ptr<const std::uint64_t> current_;
    std::uint64_t number_ = 0;
};

// Hands out the current session's identity and ends it.
class SessionSequence {
public:
    SessionSequence() = default;
    SessionSequence(const SessionSequence&) = delete;
    SessionSequence& operator=(const SessionSequence&) = delete;

    SessionIdentity current() const { return SessionIdentity(current_, *current_); }
    // Ends the current session and begins the next: every identity handed
    // out so far stops being current.
    void beginNext() { ++*current_; }

private:
    std::shared_ptr<std::uint64_t> current_ = std::make_shared<std::uint64_t>(0);
};

} // namespace pravex
