// TransportService over real sockets: the Asio connection to a listener on
// 127.0.0.1 that plays the receiver with plain blocking socket calls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/asio/asio_network_connection.hpp"
#include "protocol/binary_wire.hpp"
#include "transport/transport_service.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;
constexpr int kWaitMilliseconds = 20'000; // bounds a hang only

// Listening socket on loopback that closes itself. The port stays 0 when bind or listen fails,
// which the test checks before it connects.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the initializer, so the kernel picks a free port; getsockname
        // then tells which one, and ntohs turns it to host order.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Waits a bounded time for a connection and returns -1 on timeout or error. The caller must
    // close the returned descriptor.
    int acceptOne() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMilliseconds) != 1) return -1;
        return ::accept(fd, nullptr, nullptr);
    }
};

// A read on a stream socket may return fewer bytes than asked for, so this loops until n are in.
// The time limit applies to each wait, not to the whole call. A peer that closes early (read gives
// 0) counts as failure, and n of 0 succeeds at once.
bool readExactly(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMilliseconds) != 1) return false;
        ssize_t got = ::read(fd, out, n);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One stream record's body, or empty on failure.
Bytes readRecord(int fd) {
    std::uint8_t prefix[4];
    if (!readExactly(fd, prefix, 4)) return {};
    std::vector<std::uint8_t> body(loadUInt32BE(prefix));
    // A record with a zero length also returns an empty body, so a caller can't tell it from a
    // failure.
    if (!readExactly(fd, body.data(), body.size())) return {};
    return Bytes(std::move(body));
}

// Keeps events for the whole test and lets the test thread wait for one that the service's thread
// has still to report.
class Recorder {
public:
    void add(std::string e) {
        {
            // The inner scope frees the mutex before notify_all(), so a woken waiter does not run
            // straight into a held lock.
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }
    // Waits until `count` events equal to `event` have been recorded.
    bool waitFor(const std::string& event, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMilliseconds), [&] {
            // Counts from the start of the test, as events are not removed: one recorded before
            // the wait began satisfies it at once.
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
        });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class TransportLoopbackTest : public ::testing::Test {
protected:
    // The callbacks share the recorder: a callback in flight on the
    // service's thread keeps the service, and so them, alive for a moment
    // after the test has let go of it.
    TransportLoopbackTest() {
        service->onStateChange = [r = recorderOwner](bool c, std::uint64_t) { r->add(c ? "state:1" : "state:0"); };
        service->onError = [r = recorderOwner](const Error& e, std::uint64_t) { r->add("error:" + e.description()); };
        service->onEnvelope = [r = recorderOwner](const NetworkEnvelope& e, std::uint64_t) {
            r->add("envelope:" + std::string(NetworkProtocol::toString(e.type)) + "#" +
                   std::to_string(e.sequenceNumber));
        };
    }
    ~TransportLoopbackTest() override { service.reset(); }

    // Must stay declared before recorder, which is bound to *recorderOwner while members are
    // initialised in declaration order.
    std::shared_ptr<Recorder> recorderOwner = std::make_shared<Recorder>();
    Recorder& recorder = *recorderOwner;
    std::shared_ptr<TransportService> service =
        std::make_shared<TransportService>(std::make_shared<net::AsioNetworkConnectionFactory>());
};

TEST_F(TransportLoopbackTest, HandshakeVideoAndPeerCloseOverRealSockets) {
    Listener listener;
    ASSERT_NE(listener.port, 0);
    service->connect("127.0.0.1", listener.port);
    // Sent without waiting for the connection; it stays queued and is the first record the peer
    // reads once the link is ready.
    service->sendHello("Studio", NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    int peer = listener.acceptOne();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(recorder.waitFor("state:1"));

    Bytes hello = readRecord(peer);
    auto envelope = decodeNetworkEnvelope(hello.span());
    ASSERT_TRUE(envelope.ok()) << hello.str();
    EXPECT_EQ(envelope->type, NetworkProtocol::MessageType::hello);
    EXPECT_EQ(envelope->sequenceNumber, 1u);

    HelloAckPayload ack;
    ack.accepted = true;
    ack.receiverName = "Receiver";
    NetworkEnvelope reply;
    reply.type = NetworkProtocol::MessageType::helloAck;
    reply.sequenceNumber = 1;
    reply.payload = encodeJSON(ack).value();
    Bytes record = TransportService::wrapLengthPrefix(encodeJSON(reply).value());
    ASSERT_EQ(::write(peer, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    EXPECT_TRUE(recorder.waitFor("envelope:helloAck#1"));

    EncodedFrame frame;
    frame.metadata.frameIndex = 1;
    frame.isKeyFrame = true;
    // 3 MiB can reach the peer in many pieces, which readExactly() joins before the frame is
    // parsed and compared.
    frame.payload = Bytes(std::vector<std::uint8_t>(3 * 1024 * 1024, 0x42));
    service->sendVideoFrame(frame);
    Bytes video = readRecord(peer);
    auto parsed = BinaryFrameWire::parse(video);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->header.frameIndex, 1u);
    EXPECT_EQ(parsed->payload, frame.payload);

    ::close(peer);
    // Once from the receive path, once when the cancelled state arrives.
    EXPECT_TRUE(recorder.waitFor("state:0", 3)); // the first is the connect's own reset
}

TEST_F(TransportLoopbackTest, RefusedConnectionIsReportedWithTheSystemText) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 gets a number that was free, and the probe never listens on it and is
    // closed, so the connect below meets a port with no listener.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(probe);

    service->connect("127.0.0.1", ntohs(a.sin_port));
    ASSERT_TRUE(recorder.waitFor("error:Connection refused"));
    // The first state:0 is connect()'s own reset, the second the failure, reported before its
    // error. Waiting for the error thus guarantees that both are already in the list.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"state:0", "state:0", "error:Connection refused"}));
}

} // namespace
} // namespace pravex
