#pragma once
// Listens for senders and serves one connection at a time; when it ends the
// server writes the statistics (if asked) and accepts the next. Everything
// runs on the io_context given at construction, which one thread runs.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "decoding/video_frame_processor.hpp"
#include "network/receiver_connection.hpp"
#include "options/receiver_options.hpp"
#include "pointer/cursor_datagram_listener.hpp"
#include "statistics/receiver_stats.hpp"

namespace pravex::receiver {

enum class ReceiverServerError : std::int64_t { cannotResolve = 1, cannotListen = 2, cannotOpenFrameLog = 3 };
constexpr std::string_view errorDomain(ReceiverServerError) { return "ReceiverServer"; }

class ReceiverServer {
public:
    ReceiverServer(asio::io_context& context, ReceiverOptions options, VideoFrameProcessor::DecoderFactory decoders,
                   const Clock& clock = SystemClock::shared());
    ~ReceiverServer();
    ReceiverServer(const ReceiverServer&) = delete;
    ReceiverServer& operator=(const ReceiverServer&) = delete;

    // Binds and starts accepting; logs the address actually bound. Opens the
    // frame log when asked for one.
    Status start();
    asio::ip::tcp::endpoint localEndpoint() const;
    // The pointer datagrams' socket: the same address and port number.
    asio::ip::udp::endpoint datagramEndpoint() const { return datagrams_.localEndpoint(); }

    // Closes the listener and the current connection, then writes the
    // statistics and the snapshot when asked for. Idempotent.
    void stop(const std::string& reason);

    // Decoding and showing go to the presenter (a window), which must
    // outlive the server. Call before start(). Its reports are moved to the
    // server's thread.
    void setPresenter(FramePresenter* presenter);

    // The display the receiver is on now has these metrics: later hellos
    // are answered with them, and a session acknowledged with others is
    // closed so that the sender reconnects and negotiates anew. Call on the
    // server's thread.
    void updateDisplayMetrics(const ReceiverDisplayMetrics& metrics);

    // Asks the current sender for a key frame (SIGUSR1 in the program);
    // false when no session is running.
    bool requestKeyFrame(const std::string& reason);

    const ReceiverOptions& options() const { return options_; }
    const ReceiverStats& stats() const { return stats_; }
    const VideoFrameProcessor& video() const { return video_; }

private:
    void acceptNext();
    void connectionClosed(const std::shared_ptr<ReceiverConnection>& connection, const std::string& reason);
    void writeStats();
    void writeSnapshot();
    void logFrame(const FrameArrival& frame);

    struct FileCloser {
        void operator()(std::FILE* file) const {
            if (file) std::fclose(file);
        }
    };

    asio::io_context& context_;
    ReceiverOptions options_;
    const Clock& clock_;
    ReceiverStats stats_;
    VideoFrameProcessor video_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retryTimer_;
    std::shared_ptr<ReceiverConnection> connection_;
    // The connected sender's address: pointer datagrams are taken from its host only.
    std::optional<asio::ip::address> senderAddress_;
    CursorDatagramListener datagrams_;
    bool stopped_ = false;
    std::unique_ptr<std::FILE, FileCloser> frameLog_;
};

} // namespace pravex::receiver
