#pragma once
// A network connection for tests: records what its owner does (start,
// cancel, sends with the batch they were issued in, receive requests) and
// lets the test play the network: report states, complete sends, deliver
// bytes, a peer close or an error.
//
// The owner calls the connection on its own queue; the test drives it from
// the test thread. Each driving call runs the callback on the queue the
// connection was started on and returns once it, and the work it posted to
// that queue, have run, so the owner's reaction is complete when it returns. Like the real backend, cancel()
// reports the cancelled state later on the queue (unless
// reportsCancelAutomatically is turned off); unlike it, the test may still
// fire completions after a cancel, to play late callbacks.

#include <cstdint>
#include <deque>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/serial_queue.hpp"
#include "net/network_connection.hpp"
#include "net/network_error.hpp"

namespace pravex::testing {

class FakeNetworkConnection final : public net::NetworkConnection,
                                    public std::enable_shared_from_this<FakeNetworkConnection> {
public:
    struct SentRecord {
        Bytes content;
        bool wantsCompletion = false;
        int batch = 0; // 1-based number of the batch it was issued in; 0 outside any batch
    };

    FakeNetworkConnection(std::string host, std::uint16_t port, net::ConnectionParameters parameters)
        : host(std::move(host)), port(port), parameters(parameters) {}

    const std::string host;
    const std::uint16_t port;
    const net::ConnectionParameters parameters;
    bool reportsCancelAutomatically = true;

    // NetworkConnection, called by the owner on its queue.
    void setStateUpdateHandler(StateHandler handler) override {
        std::lock_guard lock(mutex_);
        stateHandler_ = std::move(handler);
    }
    void start(SerialQueue& queue) override {
        std::lock_guard lock(mutex_);
        queue_ = &queue;
        started_ = true;
    }
    void cancel() override {
        SerialQueue* queue = nullptr;
        {
            std::lock_guard lock(mutex_);
            ++cancelCount_;
            if (reportsCancelAutomatically && started_) queue = queue_;
        }
        if (!queue) return;
        std::weak_ptr<FakeNetworkConnection> weak = weak_from_this();
        queue->async([weak] {
            if (auto self = weak.lock()) self->callStateHandler(net::ConnectionState::cancelled());
        });
    }
    void send(Bytes content, SendCompletion completion) override {
        std::lock_guard lock(mutex_);
        sends_.push_back({content, static_cast<bool>(completion), batchDepth_ > 0 ? batchCount_ : 0});
        if (completion) outstandingSends_.push_back(std::move(completion));
    }
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                 ReceiveCompletion completion) override {
        std::lock_guard lock(mutex_);
        receiveRanges_.emplace_back(minimumIncompleteLength, maximumLength);
        receives_.push_back(std::move(completion));
    }
    void batch(const std::function<void()>& block) override {
        {
            std::lock_guard lock(mutex_);
            if (batchDepth_++ == 0) ++batchCount_;
        }
        block();
        std::lock_guard lock(mutex_);
        --batchDepth_;
    }
    net::KernelSendQueue kernelSendQueue() const override {
        std::lock_guard lock(mutex_);
        return kernelSendQueue_;
    }

    // What kernelSendQueue() answers from now on (nothing queued until set).
    void setKernelSendQueue(net::KernelSendQueue queued) {
        std::lock_guard lock(mutex_);
        kernelSendQueue_ = queued;
    }

    // Inspection, from any thread.
    bool isStarted() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    SerialQueue* startedQueue() const {
        std::lock_guard lock(mutex_);
        return queue_;
    }
    int cancelCount() const {
        std::lock_guard lock(mutex_);
        return cancelCount_;
    }
    std::vector<SentRecord> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    std::vector<Bytes> sentContents() const {
        std::lock_guard lock(mutex_);
        std::vector<Bytes> out;
        for (const auto& s : sends_)
            out.push_back(s.content);
        return out;
    }
    std::size_t outstandingSendCount() const {
        std::lock_guard lock(mutex_);
        return outstandingSends_.size();
    }
    std::size_t pendingReceiveCount() const {
        std::lock_guard lock(mutex_);
        return receives_.size();
    }
    std::size_t receiveRequestCount() const {
        std::lock_guard lock(mutex_);
        return receiveRanges_.size();
    }
    std::pair<std::size_t, std::size_t> lastReceiveRange() const {
        std::lock_guard lock(mutex_);
        return receiveRanges_.empty() ? std::pair<std::size_t, std::size_t>{0, 0} : receiveRanges_.back();
    }

    // Driving, from the test thread (never from the connection's queue).
    void reportState(const net::ConnectionState& state) {
        runOnQueue([&] { callStateHandler(state); });
    }
    void becomeReady() { reportState(net::ConnectionState::ready()); }
    void fail(Error error) { reportState(net::ConnectionState::failed(std::move(error))); }
    void reportCancelled() { reportState(net::ConnectionState::cancelled()); }

    // Completes the oldest send that asked for a completion; false if none.
    bool completeSend(std::optional<Error> error = std::nullopt) {
        SendCompletion completion;
        {
            std::lock_guard lock(mutex_);
            if (outstandingSends_.empty()) return false;
            completion = std::move(outstandingSends_.front());
            outstandingSends_.pop_front();
        }
        runOnQueue([&] { completion(error); });
        return true;
    }
    // Complete the oldest receive request; false if none is pending.
    bool deliver(Bytes content) { return completeReceive(std::move(content), false, std::nullopt); }
    bool deliver(std::string_view text) { return deliver(Bytes::copyOf(text)); }
    bool deliverClose() { return completeReceive(std::nullopt, true, std::nullopt); }
    bool deliverError(Error error) { return completeReceive(std::nullopt, false, std::move(error)); }
    bool completeReceive(std::optional<Bytes> content, bool isComplete, std::optional<Error> error) {
        ReceiveCompletion completion;
        {
            std::lock_guard lock(mutex_);
            if (receives_.empty()) return false;
            completion = std::move(receives_.front());
            receives_.pop_front();
        }
        runOnQueue([&] { completion(content, isComplete, error); });
        return true;
    }

private:
    void callStateHandler(const net::ConnectionState& state) {
        StateHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = stateHandler_;
        }
        if (handler) handler(state);
    }
    template <class F> void runOnQueue(F&& f) {
        SerialQueue* queue = startedQueue();
        if (!queue) throw std::logic_error("FakeNetworkConnection driven before start()");
        queue->sync(std::forward<F>(f));
        // Work the callback posted (a cancelled state, say) joins the queue
        // only after the callback's item ends, possibly behind work posted
        // from here meanwhile. Work posted from the queue itself, by a later
        // item, lines up behind it.
        std::promise<void> drained;
        queue->async([queue, &drained] { queue->async([&drained] { drained.set_value(); }); });
        drained.get_future().wait();
    }

    mutable std::mutex mutex_;
    StateHandler stateHandler_;
    SerialQueue* queue_ = nullptr;
    bool started_ = false;
    int cancelCount_ = 0;
    int batchDepth_ = 0;
    int batchCount_ = 0;
    std::vector<SentRecord> sends_;
    std::deque<SendCompletion> outstandingSends_;
    std::deque<ReceiveCompletion> receives_;
    std::vector<std::pair<std::size_t, std::size_t>> receiveRanges_;
    net::KernelSendQueue kernelSendQueue_;
};

class FakeNetworkConnectionFactory final : public net::NetworkConnectionFactory {
public:
    std::optional<std::uint16_t> makeEndpointPort(std::uint16_t port) const override {
        std::lock_guard lock(mutex_);
        if (refusedPorts_.count(port)) return std::nullopt;
        return port;
    }
    std::shared_ptr<net::NetworkConnection> makeConnection(const std::string& host, std::uint16_t port,
                                                           const net::ConnectionParameters& parameters) override {
        auto connection = std::make_shared<FakeNetworkConnection>(host, port, parameters);
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        return connection;
    }

    void refusePort(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        refusedPorts_.insert(port);
    }
    std::vector<std::shared_ptr<FakeNetworkConnection>> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    // The newest connection; null when none was made.
    std::shared_ptr<FakeNetworkConnection> last() const {
        std::lock_guard lock(mutex_);
        return connections_.empty() ? nullptr : connections_.back();
    }

private:
    mutable std::mutex mutex_;
    std::set<std::uint16_t> refusedPorts_;
    std::vector<std::shared_ptr<FakeNetworkConnection>> connections_;
};

} // namespace pravex::testing
