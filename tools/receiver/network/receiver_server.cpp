/*
 * Accepts one sender at a time over TCP and ties its connection to the frame processor, the cursor
 * datagrams and the output files. start() resolves, binds and listens, then arms a single accept;
 * the next one is armed when that connection reports its end, or after a pause when an accept
 * failed. Connections refer to the server's own options, statistics and frame processor, so a
 * change to the options reaches the live connection. stop() sets a flag that keeps accepts from
 * being armed again, then writes the statistics and the snapshot.
 */
#include "network/receiver_server.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <asio/post.hpp>

#include "base/log.hpp"
#include "decoding/png_writer.hpp"

namespace pravex::receiver {

namespace {

std::string describe(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Takes a literal address as it is and looks up other hosts by name, blocking the caller until the
// lookup ends. Only the first result is used, even when a name has several addresses.
Result<asio::ip::tcp::endpoint> resolve(asio::io_context& context, const std::string& host, std::uint16_t port) {
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) return asio::ip::tcp::endpoint(address, port);
    asio::ip::tcp::resolver resolver(context);
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        return makeError(ReceiverServerError::cannotResolve,
                         fmt::format("cannot resolve {}: {}", host, ec ? ec.message() : "no address"));
    }
    return results.begin()->endpoint();
}

} // namespace

ReceiverServer::ReceiverServer(asio::io_context& context, ReceiverOptions options,
                               VideoFrameProcessor::DecoderFactory decoders, const Clock& clock)
    : context_(context), options_(std::move(options)), clock_(clock),
      video_(stats_, std::move(decoders), clock,
             options_.decode ? VideoFrameProcessor::DecodeMode::everyFrame
                             : VideoFrameProcessor::DecodeMode::lastKeyFrameOnly),
      acceptor_(context), retryTimer_(context),
      datagrams_(context, stats_.cursor, clock, [this](const asio::ip::address& address) {
          // Evaluated at each call, not at construction, so the filter follows the current sender;
          // with no connection it refuses every address.
          return connection_ && senderAddress_ && CursorDatagramListener::sameHost(*senderAddress_, address);
      }) {}

ReceiverServer::~ReceiverServer() {
    if (!connection_) return;
    // Detaching first keeps the close from calling connectionClosed() on a server that is being
    // destroyed.
    connection_->detach();
    connection_->close("receiver shutting down");
}

Status ReceiverServer::start() {
    auto endpoint = resolve(context_, options_.listenHost, options_.listenPort);
    if (!endpoint) return endpoint.error();
    // A second start() after a failed one keeps the log already open; opening it with "w" again
    // would truncate it.
    if (options_.frameLogPath && !frameLog_) {
        frameLog_.reset(std::fopen(options_.frameLogPath->c_str(), "w"));
        if (!frameLog_) {
            return makeError(ReceiverServerError::cannotOpenFrameLog,
                             fmt::format("cannot open {}: {}", *options_.frameLogPath, std::strerror(errno)));
        }
        // Arrival and capture times are this machine's CLOCK_MONOTONIC.
        std::fputs("# frameIndex captureNs encodeCompleteNs arrivalNs payloadBytes keyFrame\n", frameLog_.get());
        video_.setArrivalObserver([this](const FrameArrival& frame) { logFrame(frame); });
    }
    std::error_code ec;
    acceptor_.open(endpoint->protocol(), ec);
    // Each step runs only while ec is clear, so ec ends up holding the first failure. Address
    // reuse has to be set before the bind to have an effect on it.
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(*endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        acceptor_.close(ignored);
        return makeError(ReceiverServerError::cannotListen,
                         fmt::format("cannot listen on {}: {}", describe(*endpoint), ec.message()));
    }
    // Started after the bind because localEndpoint() then gives the real port: with listenPort 0
    // the system picks one, and the datagram socket needs that same number.
    if (auto status = datagrams_.start(localEndpoint()); !status) {
        std::error_code ignored;
        acceptor_.close(ignored);
        return status;
    }
    log::linef("[Receiver] Listening on {} as \"{}\" ({}, decoding {})", describe(localEndpoint()), options_.name,
               options_.reject ? "refusing senders" : "accepting senders", video_.decodes() ? "on" : "off");
    acceptNext();
    return Ok{};
}

asio::ip::tcp::endpoint ReceiverServer::localEndpoint() const {
    std::error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? asio::ip::tcp::endpoint() : endpoint;
}

void ReceiverServer::acceptNext() {
    if (stopped_ || !acceptor_.is_open()) return;
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
        // An aborted accept means the acceptor was closed, so nothing is armed again. stopped_ is
        // tested too, because an accept that completed just before the close can still deliver its
        // handler afterwards.
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Usually a shortage of descriptors; try again shortly rather than spin.
            log::linef("[Receiver] Accept failed: {}", ec.message());
            retryTimer_.expires_after(std::chrono::milliseconds(500));
            retryTimer_.async_wait([this](std::error_code waitError) {
                if (!waitError) acceptNext();
            });
            return;
        }
        ++stats_.connections;
        std::error_code ignored;
        auto peer = socket.remote_endpoint(ignored);
        senderAddress_ = peer.address();
        log::linef("[Receiver] Connection accepted from {}", describe(peer));
        // Runs before connection_->start(), so that no record reaches the processor ahead of it.
        video_.startStream();
        connection_ = std::make_shared<ReceiverConnection>(
            std::move(socket), ReceiverConnection::Context{options_, stats_, video_, clock_},
            [this](const std::shared_ptr<ReceiverConnection>& closed, const std::string& reason) {
                connectionClosed(closed, reason);
            });
        // No accept is armed here: further senders wait in the listen backlog until
        // connectionClosed() calls acceptNext().
        connection_->start();
    });
}

void ReceiverServer::connectionClosed(const std::shared_ptr<ReceiverConnection>& connection,
                                      const std::string& reason) {
    log::linef("[Receiver] Connection closed ({}): {} frames, {} key frames, {} bytes received so far", reason,
               stats_.framesReceived, stats_.keyFramesReceived, stats_.bytesReceived);
    // Only the current connection may clear the shared state; a late report from an older one must
    // not drop its successor or end its stream.
    if (connection_ == connection) {
        connection_.reset();
        senderAddress_.reset();
        video_.streamEnded();
    }
    if (frameLog_) std::fflush(frameLog_.get());
    writeStats();
    acceptNext();
}

void ReceiverServer::stop(const std::string& reason) {
    if (stopped_) return;
    stopped_ = true;
    log::linef("[Receiver] Stopping: {}", reason);
    std::error_code ignored;
    acceptor_.close(ignored);
    datagrams_.stop();
    retryTimer_.cancel();
    if (connection_) {
        log::linef("[Receiver] Connection closed ({}): {} frames, {} key frames, {} bytes received", reason,
                   stats_.framesReceived, stats_.keyFramesReceived, stats_.bytesReceived);
        // Without the detach, the close would lead to connectionClosed(), which would log the end
        // and write the statistics a second time.
        connection_->detach();
        connection_->close(reason);
        connection_.reset();
    }
    frameLog_.reset();
    writeStats();
    writeSnapshot();
}

void ReceiverServer::setPresenter(FramePresenter* presenter) {
    if (presenter) {
        presenter->onDecodeReport = [this](const DecodeReport& report) {
            // The report is copied into the handler because the presenter may call from another
            // thread. The connection is looked up when the handler runs, since it may have closed
            // or been replaced by then.
            asio::post(context_, [this, report] {
                auto outcome = video_.handleDecodeReport(report);
                if (outcome.keyFrameRequest && connection_ && !connection_->isClosed()) {
                    connection_->sendKeyFrameRequest(*outcome.keyFrameRequest);
                }
            });
        };
        // The pointer is shown only when it is both visible and owned remotely; a visible pointer
        // with another intent is passed on as hidden.
        stats_.cursor.onPointer = [presenter](const ReceiverPointerState& pointer) {
            presenter->showPointer(
                PointerPosition{pointer.normalizedX, pointer.normalizedY,
                                pointer.isVisible && pointer.ownershipIntent == CursorOwnershipIntent::remote});
        };
    } else {
        stats_.cursor.onPointer = nullptr;
    }
    video_.setPresenter(presenter);
    video_.streamEnded();
}

void ReceiverServer::updateDisplayMetrics(const ReceiverDisplayMetrics& metrics) {
    // Equal metrics return early, because going on would cut a running session for nothing.
    if (options_.displayMetrics == metrics) return;
    options_.displayMetrics = metrics;
    log::linef("[Receiver] Display metrics now {}x{} pixels, {}x{} logical, scale {:g}, refresh {}", metrics.pixelWidth,
               metrics.pixelHeight, metrics.logicalWidth, metrics.logicalHeight, metrics.backingScaleFactor,
               metrics.refreshRateHz ? fmt::format("{:.2f} Hz", *metrics.refreshRateHz) : std::string("none"));
    // Metrics travel only in the acknowledgement: the sender learns the new
    // ones by connecting again.
    if (connection_ && !connection_->isClosed()) connection_->close("display metrics changed");
}

bool ReceiverServer::requestKeyFrame(const std::string& reason) {
    if (!connection_ || !connection_->requestKeyFrame(reason)) {
        log::linef("[Receiver] No session to ask for a key frame ({})", reason);
        return false;
    }
    return true;
}

// A frame without an encode time gets 0 in that column: frame 7 captured at 1000 and arriving at
// 2500 with 4096 bytes as a key frame gives "7 1000 0 2500 4096 1".
void ReceiverServer::logFrame(const FrameArrival& frame) {
    // Buffered: a line per frame costs no system call. Flushed at key
    // frames, so that a reader can wait for the one it asked for.
    fmt::print(frameLog_.get(), "{} {} {} {} {} {}\n", frame.frameIndex, frame.captureNanoseconds,
               frame.encodeCompleteNanoseconds ? *frame.encodeCompleteNanoseconds : 0, frame.arrivalNanoseconds,
               frame.payloadBytes, frame.isKeyFrame ? 1 : 0);
    if (frame.isKeyFrame) std::fflush(frameLog_.get());
}

void ReceiverServer::writeStats() {
    if (!options_.statsJsonPath) return;
    // A failed write is only logged, so the caller still goes on to accept again or to finish
    // stopping.
    if (auto status = writeStatsFile(stats_, *options_.statsJsonPath); !status) {
        log::linef("[Receiver] Cannot write statistics: {}", status.error().description());
    }
}

void ReceiverServer::writeSnapshot() {
    if (!options_.snapshotPath) return;
    // There may be no picture to save; that case and the failures below are logged and let stop()
    // finish normally.
    auto picture = video_.snapshotPicture();
    if (!picture) {
        log::linef("[Receiver] No decoded picture; snapshot {} not written", *options_.snapshotPath);
        return;
    }
    auto image = picture->toRGB();
    if (!image) {
        log::linef("[Receiver] Cannot convert frame {} for the snapshot: {}", picture->frameIndex(),
                   image.error().description());
        return;
    }
    if (auto status = writePNG(*image, *options_.snapshotPath); !status) {
        log::linef("[Receiver] Cannot write snapshot: {}", status.error().description());
        return;
    }
    log::linef("[Receiver] Snapshot of frame {} ({}x{}) written to {}", picture->frameIndex(), image->width,
               image->height, *options_.snapshotPath);
}

} // namespace pravex::receiver
