/*
 * Runs one TCP or UDP connection as a state machine on the executor of the queue given to start().
 * Setup resolves the host, tries its addresses one after another and then becomes ready, which
 * releases the sends and receives queued meanwhile. From then on at most one socket write and one
 * receive request are in progress, and each completion handler starts the next. There is no lock:
 * the public methods touch the same members as the handlers, so once started they belong on that
 * queue. Handlers hold a shared pointer to the connection and check the phase first, since they
 * can still run after a failure or cancel.
 */
#include "net/asio/asio_network_connection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/log.hpp"
#include "base/serial_queue.hpp"
#include "net/asio/tcp_figures.hpp"
#include "net/network_error.hpp"

namespace pravex::net {

namespace {

// Enough gather entries for a full flush of the transports' queues; far
// below the kernel's IOV_MAX.
constexpr std::size_t kMaxGatherBuffers = 64;
// UDP's 16-bit length field keeps a datagram's payload below this, so a larger receive buffer
// would gain nothing.
constexpr std::size_t kMaxDatagramLength = 65'536;

// An IPv6 host may come bracketed, as in a URL, but the resolver wants the bare address: "[::1]"
// becomes "::1", while "example.org" passes unchanged.
std::string stripBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// One template serves both protocols, with kIsStream choosing between them at compile time. An
// object must be owned by a shared_ptr, because start() and the asynchronous handlers call
// shared_from_this().
template <class Protocol>
class AsioConnection final : public NetworkConnection, public std::enable_shared_from_this<AsioConnection<Protocol>> {
public:
    static constexpr bool kIsStream = std::is_same_v<Protocol, asio::ip::tcp>;
    using Socket = typename Protocol::socket;
    using Resolver = typename Protocol::resolver;
    using Endpoint = typename Protocol::endpoint;

    AsioConnection(std::string host, std::uint16_t port, ConnectionParameters parameters,
                   std::chrono::nanoseconds connectTimeout)
        : host_(stripBrackets(host)), port_(port), parameters_(parameters), connectTimeout_(connectTimeout) {}

    void setStateUpdateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }

    // Works once; a later call, or one after cancel(), does nothing. Setup is posted rather than
    // run here, so the state handler is not called from inside start().
    void start(SerialQueue& queue) override {
        if (phase_ != Phase::created) return;
        phase_ = Phase::preparing;
        executor_.emplace(queue.executor());
        socket_ = std::make_unique<Socket>(*executor_);
        resolver_ = std::make_unique<Resolver>(*executor_);
        timer_ = std::make_unique<asio::steady_timer>(*executor_);
        auto self = this->shared_from_this();
        asio::post(*executor_, [self] { self->beginSetup(); });
    }

    // Allowed in each phase, also after a failure; a second call does nothing. The state report is
    // posted before shutDown() posts the cancelled completions, so on the serial queue the handler
    // hears of the cancel first. Before start() there is no queue, and nothing is reported.
    void cancel() override {
        if (phase_ == Phase::cancelled) return;
        phase_ = Phase::cancelled;
        if (executor_) {
            auto self = this->shared_from_this();
            asio::post(*executor_, [self] { self->report(ConnectionState::cancelled()); });
        }
        shutDown();
    }

    // Content sent before the connection is ready waits in sends_ until becomeReady(). After a
    // failure or cancel it is dropped and its completion is not called.
    void send(Bytes content, SendCompletion completion) override {
        if (phase_ == Phase::failed || phase_ == Phase::cancelled) return;
        sends_.push_back({std::move(content), 0, std::move(completion)});
        kickWrite();
    }

    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                 ReceiveCompletion completion) override {
        if (phase_ == Phase::failed || phase_ == Phase::cancelled) return;
        // Keeps 1 <= minimum <= maximum, so that a read always has room for at least one byte. A
        // minimum of 100 with a maximum of 40 becomes 40, and a maximum of 0 becomes 1.
        std::size_t maximum = std::clamp<std::size_t>(maximumLength, 1, kMaximumReceiveLength);
        std::size_t minimum = std::clamp<std::size_t>(minimumIncompleteLength, 1, maximum);
        receives_.push_back({minimum, maximum, std::move(completion)});
        kickRead();
    }

    // Sends made inside the block only queue up, so that on a stream one gathered write can take
    // them together. Batches may nest: only the outermost one, at depth 0, starts the write. A
    // write that finishes meanwhile does not start another either.
    void batch(const std::function<void()>& block) override {
        ++batchDepth_;
        block();
        --batchDepth_;
        if (batchDepth_ == 0) kickWrite();
    }

    // For UDP, or while the stream is not ready, the result keeps its default values. A figure the
    // kernel refuses to give keeps its default too.
    KernelSendQueue kernelSendQueue() const override {
        KernelSendQueue queued;
        if constexpr (kIsStream) {
            if (phase_ != Phase::ready || !socket_ || !socket_->is_open()) return queued;
            const int fd = socket_->native_handle();
            int unsent = 0;
            int all = 0;
            // SIOCOUTQNSD counts the bytes not sent yet; SIOCOUTQ below also counts those sent but
            // not acknowledged.
            if (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0) queued.unsentBytes = unsent;
            if (::ioctl(fd, SIOCOUTQ, &all) == 0 && all > 0) queued.queuedBytes = all;
            const TcpFigures figures = tcpFigures(fd);
            queued.deliveryRateBitsPerSecond = figures.deliveryRateBitsPerSecond;
            queued.acknowledgedBytes = figures.acknowledgedBytes;
            // The figures are unsigned, so the comparison keeps the difference from wrapping. A
            // round trip of 45000 with a least one of 20000 gives 25000 microseconds of queueing.
            if (figures.roundTripMicroseconds > figures.minimumRoundTripMicroseconds)
                queued.queueDelayMicroseconds = figures.roundTripMicroseconds - figures.minimumRoundTripMicroseconds;
        }
        return queued;
    }

private:
    // Setup moves from created through preparing to ready. Failed can follow preparing or ready,
    // and cancelled can follow each of the others and is final.
    enum class Phase { created, preparing, ready, failed, cancelled };

    // written counts the bytes of content the socket has already taken; it stays 0 for a datagram,
    // which goes out whole.
    struct PendingSend {
        Bytes content;
        std::size_t written = 0;
        SendCompletion completion;
    };
    struct PendingReceive {
        std::size_t minimum = 1;
        std::size_t maximum = 1;
        ReceiveCompletion completion;
    };

    void report(const ConnectionState& state) {
        // A copy, so that the handler may replace itself while it runs.
        StateHandler handler = stateHandler_;
        if (handler) handler(state);
    }

    void beginSetup() {
        if (phase_ != Phase::preparing) return;
        report(ConnectionState::preparing());
        // The handler just called may have cancelled the connection, and then no timer or lookup
        // may start.
        if (phase_ != Phase::preparing) return;
        auto self = this->shared_from_this();
        if (connectTimeout_ > std::chrono::nanoseconds::zero()) {
            // One timer covers the lookup and all connection attempts together, not each address
            // by itself.
            timer_->expires_after(connectTimeout_);
            timer_->async_wait([self](const std::error_code& ec) {
                // An error means the timer was cancelled. The phase is checked as well, because a
                // timer that has already expired can have its handler queued when the connection
                // becomes ready.
                if (ec || self->phase_ != Phase::preparing) return;
                self->fail(std::make_error_code(std::errc::timed_out));
            });
        }
        resolver_->async_resolve(host_, std::to_string(port_), Resolver::numeric_service,
                                 [self](const std::error_code& ec, typename Resolver::results_type results) {
                                     if (self->phase_ != Phase::preparing) return;
                                     if (ec) {
                                         self->fail(ec);
                                         return;
                                     }
                                     for (const auto& entry : results)
                                         self->endpoints_.push_back(entry.endpoint());
                                     self->connectNext();
                                 });
    }

    // Starts one attempt and returns; its handler calls this again when the attempt fails.
    // nextEndpoint_ lives in the object, so each address is tried once. An address whose socket
    // cannot be opened or configured is skipped within the loop.
    void connectNext() {
        while (nextEndpoint_ < endpoints_.size()) {
            const Endpoint endpoint = endpoints_[nextEndpoint_++];
            std::error_code ec;
            // A failed attempt leaves the socket open, and the next address may be of the other
            // family, so the socket is closed and opened anew with its options set again.
            socket_->close(ec);
            socket_->open(endpoint.protocol(), ec);
            if (!ec && parameters_.allowLocalEndpointReuse)
                socket_->set_option(asio::socket_base::reuse_address(true), ec);
            if constexpr (kIsStream) {
                if (!ec && parameters_.noDelay) socket_->set_option(asio::ip::tcp::no_delay(true), ec);
                if (!ec && parameters_.enableKeepalive) socket_->set_option(asio::socket_base::keep_alive(true), ec);
            }
            if (ec) {
                lastSetupError_ = ec;
                continue;
            }
            auto self = this->shared_from_this();
            // For UDP this only fixes the peer's address without exchanging a packet, so becoming
            // ready does not show that the peer is there.
            socket_->async_connect(endpoint, [self](const std::error_code& connectError) {
                if (self->phase_ != Phase::preparing) return;
                if (connectError) {
                    self->lastSetupError_ = connectError;
                    self->connectNext();
                    return;
                }
                self->becomeReady();
            });
            return;
        }
        // Reports the error of the last address that failed; without one, as when the list is
        // empty, the host counts as unreachable.
        fail(lastSetupError_ ? lastSetupError_ : std::make_error_code(std::errc::host_unreachable));
    }

    // Keeps the kernel from taking more than about the mark of unsent bytes.
    void boundUnsentBytes() {
        const int mark = static_cast<int>(kStreamUnsentLowWatermark);
        if (::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) != 0) {
            log::linef("[Network] Unsent bytes of the stream to {} are not bounded: {}", host_, std::strerror(errno));
        }
    }

    // The phase changes before the report, so the handler may send and receive at once. The two
    // kicks then start what was queued during setup; they do nothing if the handler has already
    // started that work or has cancelled.
    void becomeReady() {
        if constexpr (kIsStream) boundUnsentBytes();
        phase_ = Phase::ready;
        timer_->cancel();
        report(ConnectionState::ready());
        kickWrite();
        kickRead();
    }

    // Setting the phase first turns handlers still to come into no-ops. The failure is reported
    // directly, while shutDown() only posts the cancelled completions, so the state handler runs
    // before them.
    void fail(const std::error_code& ec) {
        phase_ = Phase::failed;
        shutDown();
        report(ConnectionState::failed(errorFromSystem(ec)));
    }

    // Stops every operation; their completions then see the phase and do
    // nothing. The caller's sends and receives that had not completed are
    // each completed once, later on the queue, as cancelled.
    void shutDown() {
        std::error_code ignored;
        if (timer_) timer_->cancel();
        if (resolver_) resolver_->cancel();
        if (socket_) socket_->close(ignored);
        // Emptying the queues first means that a second shutDown(), such as a cancel() after a
        // failure, finds nothing to complete again.
        std::deque<PendingSend> sends = std::exchange(sends_, {});
        std::deque<PendingReceive> receives = std::exchange(receives_, {});
        // Without an executor the connection was never started; there is no queue to call back on,
        // and the requests are dropped.
        if (!executor_ || (sends.empty() && receives.empty())) return;
        asio::post(*executor_, [sends = std::move(sends), receives = std::move(receives)]() mutable {
            const Error cancelled = posixError(ECANCELED);
            for (auto& s : sends)
                if (s.completion) s.completion(cancelled);
            for (auto& r : receives)
                if (r.completion) r.completion(std::nullopt, false, cancelled);
        });
    }

    // Safe to call at any moment: it starts a write only when the connection is ready, no batch is
    // open, something is queued and no write is under way. A stream gathers up to
    // kMaxGatherBuffers sends into one write; UDP sends one datagram at a time.
    void kickWrite() {
        if (writing_ || batchDepth_ > 0 || phase_ != Phase::ready || sends_.empty()) return;
        writing_ = true;
        auto self = this->shared_from_this();
        if constexpr (kIsStream) {
            std::vector<asio::const_buffer> buffers;
            std::vector<Bytes> keep;
            for (const auto& s : sends_) {
                if (buffers.size() == kMaxGatherBuffers) break;
                // Starts after the bytes already taken, so a partly written send resumes where it
                // stopped.
                buffers.emplace_back(s.content.data() + s.written, s.content.size() - s.written);
                keep.push_back(s.content);
            }
            socket_->async_write_some(
                buffers,
                [self, keep = std::move(keep)](const std::error_code& ec, std::size_t n) { self->onWritten(ec, n); });
        } else {
            Bytes datagram = sends_.front().content;
            socket_->async_send(asio::buffer(datagram.data(), datagram.size()),
                                [self, datagram](const std::error_code& ec, std::size_t) { self->onSent(ec); });
        }
    }

    // The socket may take fewer bytes than offered, so n is shared out over the queue from the
    // front. With sends of 100 and 50 bytes and n = 120, the first completes and the second stays
    // with written = 20.
    void onWritten(const std::error_code& ec, std::size_t n) {
        writing_ = false;
        if (phase_ != Phase::ready) return;
        if (ec) {
            // The stream is broken: the connection has failed, once; what
            // was queued completes as cancelled.
            fail(ec);
            return;
        }
        std::vector<SendCompletion> done;
        while (!sends_.empty()) {
            auto& front = sends_.front();
            std::size_t left = front.content.size() - front.written;
            if (n < left) {
                front.written += n;
                break;
            }
            n -= left;
            done.push_back(std::move(front.completion));
            sends_.pop_front();
        }
        // The finished sends have left the queue, so the next write can start before their
        // completions run. A completion that sends again finds writing_ set and merely queues.
        kickWrite();
        complete(done, std::nullopt);
    }

    void onSent(const std::error_code& ec) {
        writing_ = false;
        if (phase_ != Phase::ready) return;
        std::vector<SendCompletion> done;
        done.push_back(std::move(sends_.front().completion));
        sends_.pop_front();
        kickWrite();
        // A datagram refused by the peer (ICMP port unreachable comes back as
        // ECONNREFUSED on a later send) is that send's error only: the socket
        // stays usable and the connection ready.
        complete(done, ec ? std::optional<Error>(errorFromSystem(ec)) : std::nullopt);
    }

    void complete(std::vector<SendCompletion>& done, const std::optional<Error>& error) {
        for (auto& completion : done) {
            if (phase_ != Phase::ready) return;
            if (completion) completion(error);
        }
    }

    void kickRead() {
        // reading_ stays set for a whole request, even if it takes several reads, so requests are
        // served one at a time and in order.
        if (reading_ || phase_ != Phase::ready || receives_.empty()) return;
        reading_ = true;
        auto self = this->shared_from_this();
        // The stream has already ended, so the request completes without touching the socket. It
        // is posted so that the completion does not run inside receive().
        if (peerClosed_) {
            asio::post(*executor_, [self] {
                if (self->phase_ == Phase::ready) self->finishReceive(true, std::nullopt);
            });
            return;
        }
        const PendingReceive& request = receives_.front();
        if constexpr (kIsStream) {
            // The buffer only grows, and only here, where no read is outstanding that could point
            // into it.
            if (scratch_.size() < request.maximum) scratch_.resize(request.maximum);
            socket_->async_read_some(asio::buffer(scratch_.data() + gathered_, request.maximum - gathered_),
                                     [self](const std::error_code& ec, std::size_t n) { self->onRead(ec, n); });
        } else {
            // UDP ignores the minimum: one datagram completes one request. A datagram longer than
            // the maximum is cut to it and the rest is lost.
            std::size_t length = std::min(request.maximum, kMaxDatagramLength);
            if (scratch_.size() < length) scratch_.resize(length);
            socket_->async_receive(
                asio::buffer(scratch_.data(), length), [self](const std::error_code& ec, std::size_t n) {
                    if (self->phase_ != Phase::ready) return;
                    self->gathered_ = n;
                    self->finishReceive(false, ec ? std::optional<Error>(errorFromSystem(ec)) : std::nullopt);
                });
        }
    }

    // Gathers bytes until the request's minimum is reached. With a minimum of 10, reads of 4 and 7
    // bytes complete it with 11. The end of the stream completes it early with whatever has been
    // gathered.
    void onRead(const std::error_code& ec, std::size_t n) {
        if (phase_ != Phase::ready) return;
        gathered_ += n;
        if (ec == asio::error::eof) {
            peerClosed_ = true;
            finishReceive(true, std::nullopt);
        } else if (ec) {
            // A reset or another read error breaks the stream for good.
            fail(ec);
        } else if (gathered_ < receives_.front().minimum) {
            auto self = this->shared_from_this();
            const PendingReceive& request = receives_.front();
            // gathered_ is below the minimum and so below the maximum, which leaves at least one
            // byte of room; an empty read would finish without progress.
            socket_->async_read_some(asio::buffer(scratch_.data() + gathered_, request.maximum - gathered_),
                                     [self](const std::error_code& e, std::size_t m) { self->onRead(e, m); });
        } else {
            finishReceive(false, std::nullopt);
        }
    }

    // The request is taken out and the read state reset before the completion runs, because the
    // completion may call receive() or cancel(). With no bytes gathered, as for an empty datagram,
    // the content is nullopt.
    void finishReceive(bool isComplete, std::optional<Error> error) {
        PendingReceive request = std::move(receives_.front());
        receives_.pop_front();
        std::optional<Bytes> content;
        if (gathered_ > 0) content = Bytes(scratch_.data(), gathered_);
        gathered_ = 0;
        reading_ = false;
        if (request.completion) request.completion(std::move(content), isComplete, std::move(error));
        kickRead();
    }

    std::string host_;
    std::uint16_t port_;
    ConnectionParameters parameters_;
    std::chrono::nanoseconds connectTimeout_;
    StateHandler stateHandler_;

    Phase phase_ = Phase::created;
    std::optional<asio::io_context::executor_type> executor_;
    std::unique_ptr<Socket> socket_;
    std::unique_ptr<Resolver> resolver_;
    std::unique_ptr<asio::steady_timer> timer_;
    std::vector<Endpoint> endpoints_;
    std::size_t nextEndpoint_ = 0;
    std::error_code lastSetupError_;

    std::deque<PendingSend> sends_;
    bool writing_ = false;
    int batchDepth_ = 0;

    std::deque<PendingReceive> receives_;
    bool reading_ = false;
    // Set when the peer ends its side of the stream. The phase stays ready, so sends go on, and
    // later receives complete at once as the end.
    bool peerClosed_ = false;
    std::vector<std::uint8_t> scratch_;
    std::size_t gathered_ = 0;
};

} // namespace

std::optional<std::uint16_t> AsioNetworkConnectionFactory::makeEndpointPort(std::uint16_t port) const {
    if (port == 0) return std::nullopt;
    return port;
}

// Any protocol other than UDP gets a TCP stream. The connection does nothing on the network until
// its start().
std::shared_ptr<NetworkConnection>
AsioNetworkConnectionFactory::makeConnection(const std::string& host, std::uint16_t port,
                                             const ConnectionParameters& parameters) {
    if (parameters.protocol == ConnectionProtocol::udp) {
        return std::make_shared<AsioConnection<asio::ip::udp>>(host, port, parameters, connectTimeout_);
    }
    return std::make_shared<AsioConnection<asio::ip::tcp>>(host, port, parameters, connectTimeout_);
}

} // namespace pravex::net
