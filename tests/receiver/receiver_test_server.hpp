/*
 * Starts the server in the constructor, then hands its io_context to a thread. Tests reach the
 * running server by posting work to that thread and waiting for a future, so its state is read
 * there without locks. stop() shuts it down in the same way and joins the thread.
 */
#pragma once
// The receiver's server run in-process on its own io thread, for loopback
// tests that play the sender.

#include <future>
#include <memory>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "network/receiver_server.hpp"

namespace pravex::receiver::testing {

class RunningServer {
public:
    explicit RunningServer(ReceiverOptions options, VideoFrameProcessor::DecoderFactory decoders = nullptr,
                           FramePresenter* presenter = nullptr) {
        options.listenHost = "127.0.0.1";
        // Port 0 gives each instance a free port, which the test reads from endpoint().
        options.listenPort = 0;
        if (options.name.empty()) options.name = "Loopback Receiver";
        server_ = std::make_unique<ReceiverServer>(io_, std::move(options), std::move(decoders));
        if (presenter) server_->setPresenter(presenter);
        // Done before the thread exists, so the result is settled when the constructor returns.
        started_ = server_->start().ok();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RunningServer() { stop(); }

    bool started() const { return started_; }
    asio::ip::tcp::endpoint endpoint() const { return server_->localEndpoint(); }

    // A copy taken on the server's thread.
    ReceiverStats stats() {
        // After stop() nothing runs posted work, and waiting for it would never end; with the
        // thread joined, a direct read is fine.
        if (!thread_.joinable()) return server_->stats();
        std::promise<ReceiverStats> promise;
        asio::post(io_, [&] { promise.set_value(server_->stats()); });
        return promise.get_future().get();
    }

    // Runs on the server's thread and returns what it returned.
    template <class F> auto call(F&& f) {
        // Needs the thread to be running, and must not be called from it. F has to return a value.
        std::promise<decltype(f(*server_))> promise;
        asio::post(io_, [&] { promise.set_value(f(*server_)); });
        return promise.get_future().get();
    }

    void stop() {
        // Makes a second call, such as the destructor's after an explicit stop, do nothing.
        if (!thread_.joinable()) return;
        asio::post(io_, [this] {
            server_->stop("test finished");
            io_.stop();
        });
        thread_.join();
    }

private:
    asio::io_context io_{1};
    // Keeps run() from returning while the server is idle, which is why stop() has to stop io_
    // explicitly.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::unique_ptr<ReceiverServer> server_;
    bool started_ = false;
    std::thread thread_;
};

} // namespace pravex::receiver::testing
