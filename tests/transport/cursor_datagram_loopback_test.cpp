// CursorDatagramTransportService over a real UDP socket: the Asio connection
// to a datagram socket on 127.0.0.1 that plays the receiver.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/asio/asio_network_connection.hpp"
#include "protocol/binary_wire.hpp"
#include "transport/cursor_datagram_transport_service.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;
constexpr int kWaitMilliseconds = 20'000; // bounds a hang only

struct DatagramSocket {
    int fd = -1;
    std::uint16_t port = 0;
    DatagramSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~DatagramSocket() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // One datagram, or empty when none arrives in time.
    Bytes receive() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMilliseconds) != 1) return {};
        std::vector<std::uint8_t> buffer(65536);
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return {};
        buffer.resize(static_cast<std::size_t>(got));
        return Bytes(std::move(buffer));
    }
};

class StateRecorder {
public:
    void add(bool connected) {
        {
            std::lock_guard lock(mutex_);
            states_.push_back(connected);
        }
        changed_.notify_all();
    }
    bool waitForConnected() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMilliseconds),
                                 [&] { return !states_.empty() && states_.back(); });
    }
    std::vector<bool> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> states_;
};

CursorStatePayload state(double x, bool withAppearance) {
    CursorStatePayload s;
    s.timestampNanoseconds = 42;
    s.normalizedX = x;
    s.normalizedY = 0.5;
    s.isVisible = true;
    if (withAppearance) s.appearance = CursorAppearancePayload{1, Bytes::copyOf("png"), 16, 16, 0, 0};
    return s;
}

TEST(CursorDatagramLoopbackTest, SendsBothLanesAndStaysReadyWhenThePeerRefusesDatagrams) {
    DatagramSocket peer;
    ASSERT_NE(peer.port, 0);
    StateRecorder recorder;
    auto service =
        std::make_shared<CursorDatagramTransportService>(std::make_shared<net::AsioNetworkConnectionFactory>());
    service->onStateChange = [&](bool connected) { recorder.add(connected); };
    service->connect("127.0.0.1", peer.port);
    ASSERT_TRUE(recorder.waitForConnected());

    service->sendCursorState(state(0.25, false));
    Bytes motion = peer.receive();
    ASSERT_EQ(motion.size(), BinaryCursorWire::kSize);
    EXPECT_EQ(motion.view().substr(0, 4), "QVCM");

    service->sendCursorState(state(0.75, true));
    Bytes envelope = peer.receive();
    auto decoded = decodeNetworkEnvelope(envelope.span());
    ASSERT_TRUE(decoded.ok()) << envelope.str();
    EXPECT_EQ(decoded->type, NetworkProtocol::MessageType::cursorState);

    // With the port closed, the peer's host answers each datagram with a
    // refusal that surfaces as a later send's error; the link stays up.
    peer.close();
    CursorDatagramDebugSnapshot s = service->debugSnapshot();
    for (int attempt = 0; attempt < 200 && s.sendErrors == 0; ++attempt) {
        service->sendCursorState(state(0.5, true));
        std::this_thread::sleep_for(10ms);
        s = service->debugSnapshot();
    }
    EXPECT_GT(s.sendErrors, 0u);
    service->sendCursorState(state(0.5, false));
    s = service->debugSnapshot();
    EXPECT_EQ(s.sentMotionPackets, 2u);
    EXPECT_EQ(s.receivedStateTransitions, 1u);
    EXPECT_EQ(recorder.states(), (std::vector<bool>{false, true}));
}

} // namespace
} // namespace pravex
