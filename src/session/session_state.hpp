#pragma once
// The session's state, and the small lock-guarded gate that tells the
// capture and encoder threads whether frames may flow.

#include <mutex>
#include <string>
#include <string_view>

namespace pravex {

struct SessionState {
    enum class Kind { idle, connecting, waitingForAck, connected, running, failed };

    Kind kind = Kind::idle;
    std::string message; // failed only

    static SessionState idle() { return {Kind::idle, {}}; }
    static SessionState connecting() { return {Kind::connecting, {}}; }
    static SessionState waitingForAck() { return {Kind::waitingForAck, {}}; }
    static SessionState connected() { return {Kind::connected, {}}; }
    static SessionState running() { return {Kind::running, {}}; }
    static SessionState failed(std::string message) { return {Kind::failed, std::move(message)}; }

    bool is(Kind k) const { return kind == k; }
    friend bool operator==(const SessionState& a, const SessionState& b) {
        return a.kind == b.kind && (a.kind != Kind::failed || a.message == b.message);
    }
};

std::string_view toString(SessionState::Kind kind);

// Open exactly while the session runs. Read by the capture and encoder
// threads, written by the main queue on every state change.
class SenderFrameDispatchGate {
public:
    void setRunning(bool running) {
        std::lock_guard lock(lock_);
        running_ = running;
    }
    bool isRunning() const {
        std::lock_guard lock(lock_);
        return running_;
    }

private:
    mutable std::mutex lock_;
    bool running_ = false;
};

} // namespace pravex
