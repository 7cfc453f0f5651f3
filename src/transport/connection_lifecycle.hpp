#pragma once
// The part of a link to the receiver that the TCP stream and the pointer's
// datagram link share: the serial queue the link lives on, the hop onto it,
// the one network connection it holds, and the guard that keeps whatever a
// replaced or dropped connection still reports away from its owner. What a
// link sends, queues and counts stays in its service.
//
// Queue: owns the serial queue named at construction and starts every
// connection on it. queue(), schedule() and isReady() may be called from
// any thread; everything else only on that queue. The state handler and
// every guarded completion run on the queue, and only while the owner given
// to open() is alive and the connection they came from is still the one held.
//
// Ownership: a member of its service, declared before everything the queue's
// work touches so that it is destroyed last; destroying it cancels the
// connection on the queue's thread (its sockets belong there), then stops
// the queue.
//
// States: none held -> open() -> held -> ready -> failed or cancelled. The
// handler hears ready as (true, none), failed as (false, the connection's
// error or a generic "NetworkConnectionError"), cancelled as (false, none);
// setup, preparing and waiting are not passed on. A connection stays held
// after failing or being cancelled, until close() or the next open().
//
// Nullability: connection() is null while none is held; isReady() is true
// only while one is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/serial_queue.hpp"
#include "net/network_connection.hpp"

namespace pravex {

class ConnectionLifecycle {
public:
    using StateHandler = std::function<void(bool connected, std::optional<Error> failure)>;

    // connectionFactory: never null. onState: runs on the queue while the
    // owner is alive, so it may reach the owner through a plain pointer.
    ConnectionLifecycle(std::string queueLabel, std::shared_ptr<net::NetworkConnectionFactory> connectionFactory,
                        StateHandler onState);
    ~ConnectionLifecycle();
    ConnectionLifecycle(const ConnectionLifecycle&) = delete;
    ConnectionLifecycle& operator=(const ConnectionLifecycle&) = delete;

    SerialQueue& queue() { return queue_; }

    // Runs work(owner) on the queue if the owner (created with
    // std::make_shared) is still alive by then; from any thread.
    template <class Owner, class Work> void schedule(Owner& owner, Work work) {
        std::weak_ptr<Owner> weak = owner.weak_from_this();
        queue_.async([weak, work = std::move(work)]() mutable {
            if (auto self = weak.lock()) work(*self);
        });
    }

    // Drops the connection held, if any, then makes one to host and port and
    // starts it. owner: the object holding this lifecycle (or anything gone
    // before it); the connection's reports run only while it is alive, and
    // keep it alive while they run. Peer-to-peer links stay off and the
    // local endpoint may be reused. False, with no connection held, when the
    // factory refuses the port or the host: the caller reports an invalid
    // endpoint.
    bool open(std::weak_ptr<const void> owner, const std::string& host, std::uint16_t port,
              net::ConnectionParameters parameters);
    // Cancels and lets go of the connection held; nothing it reports later
    // (its cancelled state, its completions) reaches the owner.
    void close();
    // Cancels the connection held but keeps it: it is no longer ready, and
    // its cancelled state still reaches the handler.
    void cancel();

    bool isReady() const { return ready_.load(std::memory_order_relaxed); }
    net::NetworkConnection* connection() const { return connection_.get(); }

    // A completion for a send or receive on the connection held now: it runs
    // only while the owner is alive and this connection has not been closed
    // or replaced since.
    template <class Completion> auto guard(Completion completion) const {
        return [this, owner = owner_, generation = generation_,
                completion = std::move(completion)](auto&&... arguments) mutable {
            const auto alive = owner.lock();
            if (!alive || generation != generation_) return;
            completion(std::forward<decltype(arguments)>(arguments)...);
        };
    }

private:
    void handleState(std::uint64_t generation, const net::ConnectionState& state);

    // Declared first so that it is destroyed last, after the connection.
    SerialQueue queue_;
    std::shared_ptr<net::NetworkConnectionFactory> connectionFactory_;
    StateHandler onState_;
    std::weak_ptr<const void> owner_;
    std::shared_ptr<net::NetworkConnection> connection_;
    // Tells the held connection's reports from those of replaced ones.
    std::uint64_t generation_ = 0;
    // Written on the queue only; read from anywhere.
    std::atomic<bool> ready_{false};
};

} // namespace pravex
