// Pointer datagrams from the sender's real datagram link (the Asio UDP
// connection) to the receiver's server run in-process on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "net/asio/asio_network_connection.hpp"
#include "receiver_test_client.hpp"
#include "receiver_test_server.hpp"
#include "transport/cursor_datagram_transport_service.hpp"

namespace pravex::receiver {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;
using testing::TestClient;

// Polls until the condition holds; bounds a hang only.
bool eventually(const std::function<bool()>& condition) {
    // The deadline uses the steady clock, so a change of the wall clock can't shorten or lengthen
    // it. The condition runs at least once and before the deadline is looked at, so one that
    // already holds returns true without sleeping. It may run many times, and some callers below
    // rely on that by sending a datagram from inside it.
    const auto deadline = std::chrono::steady_clock::now() + testing::kGenerousTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Sends raw bytes from an unconnected socket on 127.0.0.1.
void sendRawDatagram(std::uint16_t port, std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    // The port and address fields are read in network byte order, hence htons and htonl.
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// Every state gets the same timestamp. The receiver drops only states older than the newest one,
// so a run of equal times applies in arrival order. An appearance makes the sender's link use the
// JSON envelope instead of the binary layout, which the test below counts on.
CursorStatePayload motion(double x, double y, bool withAppearance = false) {
    CursorStatePayload s;
    s.timestampNanoseconds = 1234;
    s.normalizedX = x;
    s.normalizedY = y;
    s.isVisible = true;
    if (withAppearance) s.appearance = CursorAppearancePayload{3, Bytes::copyOf("png"), 16, 16, 0, 0};
    return s;
}

class DatagramLink {
public:
    // The callback is set before connect can be called, so the first state change is not missed.
    // It writes connected_ under the mutex that the waiting thread holds when it checks the flag.
    DatagramLink() {
        service->onStateChange = [this](bool connected) {
            std::lock_guard lock(mutex_);
            connected_ = connected;
            changed_.notify_all();
        };
    }
    // The lock is taken only after service->connect, so a callback that runs during that call can
    // take the mutex. The predicate reads the flag, so a notification sent before the wait begins
    // is not lost. Returns false if the link is not up within the timeout.
    bool connect(std::uint16_t port) {
        service->connect("127.0.0.1", port);
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kGenerousTimeout, [&] { return connected_; });
    }

    std::shared_ptr<CursorDatagramTransportService> service =
        std::make_shared<CursorDatagramTransportService>(std::make_shared<net::AsioNetworkConnectionFactory>());

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
};

TEST(ReceiverCursorDatagrams, TheSendersLinkReachesTheStatisticsOnTheStreamsPortNumber) {
    log::Capture logs;
    RunningServer server(ReceiverOptions{});
    ASSERT_TRUE(server.started());
    // Port 0 was asked for: the datagram socket has the port the listener got.
    const std::uint16_t port = server.endpoint().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.call([](ReceiverServer& s) { return s.datagramEndpoint().port(); }), port);

    // Before a sender is connected, datagrams are not taken.
    sendRawDatagram(port, std::string_view("QVCM", 4));
    // The four bytes start like a binary datagram but are too short for one. They count as foreign
    // and not as malformed, so whether a datagram is taken is decided before it is parsed.
    ASSERT_TRUE(eventually([&] { return server.stats().cursor.foreignDatagrams == 1; }));

    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    // The hello travels on the stream and the states as datagrams, with no order between the two.
    // Without this wait the first states could arrive before the hello.
    ASSERT_TRUE(eventually([&] { return server.stats().hellosReceived == 1; }));

    DatagramLink link;
    ASSERT_TRUE(link.connect(port));
    for (int i = 1; i <= 10; ++i)
        link.service->sendCursorState(motion(i / 10.0, 1 - i / 10.0));
    ASSERT_TRUE(eventually([&] { return server.stats().cursor.binaryDatagrams == 10; }));
    link.service->sendCursorState(motion(0.5, 0.25, /*withAppearance=*/true));
    ASSERT_TRUE(eventually([&] { return server.stats().cursor.envelopeDatagrams == 1; }));
    // This text is 26 bytes long. It comes from a socket with its own source port, yet it counts
    // as malformed and not as foreign, so a datagram need not come from the link's port to be
    // taken.
    sendRawDatagram(port, "QVCM but not 21 bytes long");
    ASSERT_TRUE(eventually([&] { return server.stats().cursor.malformedDatagrams == 1; }));

    nlohmann::json json = nlohmann::json::parse(server.call([](ReceiverServer& s) { return s.stats().toJSON(); }));
    // 10 binary and 1 envelope make 11. The malformed and the foreign datagram are kept out of
    // this total.
    EXPECT_EQ(json.at("cursorDatagramsReceived"), 11);
    EXPECT_EQ(json.at("cursorBinaryDatagramsReceived"), 10);
    EXPECT_EQ(json.at("cursorEnvelopeDatagramsReceived"), 1);
    EXPECT_EQ(json.at("malformedCursorDatagrams"), 1);
    EXPECT_EQ(json.at("foreignCursorDatagrams"), 1);
    EXPECT_TRUE(json.at("cursorDatagramMeanPerSecond").is_number());
    const nlohmann::json& pointer = json.at("pointer");
    EXPECT_EQ(pointer.at("normalizedX"), 0.5);
    EXPECT_EQ(pointer.at("normalizedY"), 0.25);
    EXPECT_EQ(pointer.at("isVisible"), true);
    EXPECT_EQ(pointer.at("ownershipIntent"), "remote");
    EXPECT_EQ(pointer.at("timestampNanoseconds"), 1234);
    EXPECT_EQ(pointer.at("source"), "datagram");

    // Once the sender has gone, its datagrams are no longer taken.
    client.close();
    ASSERT_TRUE(eventually([&] { return server.call([](ReceiverServer& s) { return s.stats().connections; }) == 1; }));
    // Each poll sends one more state, so the count can step past 2 between two reads; == could
    // miss it.
    ASSERT_TRUE(eventually([&] {
        link.service->sendCursorState(motion(0.9, 0.9));
        return server.stats().cursor.foreignDatagrams >= 2;
    }));
    EXPECT_EQ(server.stats().cursor.pointer->normalizedX, 0.5);

    // The next sender's clock is its own: after its hello, a state stamped
    // earlier than the last sender's still moves the pointer.
    TestClient next;
    ASSERT_TRUE(next.connect(server.endpoint()));
    next.sendHello();
    ASSERT_TRUE(eventually([&] { return server.stats().hellosReceived == 2; }));
    CursorStatePayload earlier = motion(0.75, 0.75);
    earlier.timestampNanoseconds = 5;
    // Repeated sends carry the same timestamp, 5, and equal times are not stale, so staleStates
    // stays 0 however often this polls.
    ASSERT_TRUE(eventually([&] {
        link.service->sendCursorState(earlier);
        return server.stats().cursor.pointer->normalizedX == 0.75;
    }));
    EXPECT_EQ(server.stats().cursor.staleStates, 0u);
}

} // namespace
} // namespace pravex::receiver
