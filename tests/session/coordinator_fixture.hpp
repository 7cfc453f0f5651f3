#pragma once
// A coordinator on the manual main queue with fake services, and helpers
// that play the receiver's side through the fake transport.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "session/sender_session_coordinator.hpp"
#include "support/fake_cursor_platforms.hpp"
#include "support/fake_network_interfaces.hpp"
#include "support/fake_cursor_image_platform.hpp"
#include "support/fake_session_services.hpp"

namespace pravex::testing {

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override { makeCoordinator(); }

    // streamTransport: another stream transport than the fake (the fake is
    // still made, for the tests' helpers, but the coordinator does not use it).
    void makeCoordinator(std::string brand = "Test CPU",
                         std::shared_ptr<TransportServiceInterface> streamTransport = nullptr) {
        transport = std::make_shared<FakeTransportService>();
        std::shared_ptr<TransportServiceInterface> used = streamTransport ? streamTransport : transport;
        datagram = std::make_shared<FakeCursorDatagramTransportService>();
        capture = std::make_shared<FakeCaptureService>();
        encoder = std::make_shared<FakeEncoderService>();
        display = std::make_shared<FakeVirtualDisplayService>();
        SenderSessionServices services;
        services.transportService = used;
        services.cursorDatagramTransportService = datagram;
        services.captureService = capture;
        services.encoderService = encoder;
        services.virtualDisplayService = display;
        services.cursorPointerPlatform = pointer;
        // The sampler runs on the main queue here, so that it moves in the same virtual time.
        sampler = SenderCursorMotionSampler::create(used, datagram, pointer,
                                                    std::shared_ptr<MainQueue>(&queue, [](MainQueue*) {}));
        services.cursorMotionSampler = sampler;
        services.cursorRefreshPlatform = refresh;
        services.cursorImagePlatform = cursorImages;
        pathMonitor = std::make_shared<FakeNetworkPathMonitor::State>();
        services.wiredPathStatusMonitor = WiredPathStatusMonitor::create(
            std::make_unique<FakeNetworkPathMonitor>(pathMonitor), std::make_shared<FakeNetworkInterfacePlatform>());
        services.localHostName = [this] { return hostName; };
        services.chipBrandString = [brand] { return brand; };
        services.localIPv4Descriptions = [] { return std::vector<std::string>{}; };
        coordinator = SenderSessionCoordinator::create(queue, services);
        coordinator->onChange = [this] { ++changes; };
    }

    void connect(std::string host = "10.0.0.2", std::vector<std::string> alternates = {}) {
        coordinator->connect(host, alternates, 50999, NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
        queue.drain();
    }

    // The transport's callbacks, as its queue would fire them.
    // The transport's callbacks, as its queue would fire them, about the
    // newest connection.
    void transportReady(bool ready) {
        transport->onStateChange(ready, transport->attempt);
        queue.drain();
    }
    void transportError(std::string text) {
        transport->onError(Error("NetworkError", 111, std::move(text)), transport->attempt);
        queue.drain();
    }

public:
    static NetworkEnvelope envelopeOf(NetworkProtocol::MessageType type, Bytes payload, std::uint16_t version = 2) {
        NetworkEnvelope envelope;
        envelope.version = version;
        envelope.type = type;
        envelope.sequenceNumber = 1;
        envelope.payload = std::move(payload);
        return envelope;
    }

protected:
    template <class Payload>
    void receive(NetworkProtocol::MessageType type, const Payload& payload, std::uint16_t version = 2) {
        transport->onEnvelope(envelopeOf(type, encodeJSON(payload).value(), version), transport->attempt);
        queue.drain();
    }
    void ack(bool accepted = true, std::optional<ReceiverDisplayMetrics> metrics = std::nullopt,
             std::optional<std::string> reason = std::nullopt) {
        HelloAckPayload payload;
        payload.accepted = accepted;
        payload.receiverName = "Receiver";
        payload.reason = reason;
        payload.displayMetrics = metrics;
        receive(NetworkProtocol::MessageType::helloAck, payload);
    }
    // A heartbeat's answer from a receiver whose clock equals ours, sent on
    // as it arrived: the round trip is roundTripNanoseconds.
    static HeartbeatPayload heartbeatAnswer(std::uint64_t origin, std::uint64_t roundTripNanoseconds) {
        HeartbeatPayload h;
        h.originTimestampNanoseconds = origin;
        h.receiveTimestampNanoseconds = origin + roundTripNanoseconds / 2;
        h.transmitTimestampNanoseconds = origin + roundTripNanoseconds / 2;
        return h;
    }
    // Connect, handshake and let the session settle to capturing.
    void runSession(std::optional<ReceiverDisplayMetrics> metrics = std::nullopt) {
        connect();
        transportReady(true);
        ack(true, metrics);
        queue.advance(std::chrono::milliseconds(600));
    }

    static ReceiverDisplayMetrics metrics(std::int64_t w, std::int64_t h, double scale) {
        return {w, h, static_cast<std::int64_t>(w * scale), static_cast<std::int64_t>(h * scale), scale, 60.0};
    }

    log::Capture logs;
    ManualMainQueue queue;
    std::shared_ptr<FakeTransportService> transport;
    std::shared_ptr<FakeCursorDatagramTransportService> datagram;
    std::shared_ptr<FakeCaptureService> capture;
    std::shared_ptr<FakeEncoderService> encoder;
    std::shared_ptr<FakeVirtualDisplayService> display;
    std::shared_ptr<FakeCursorPointerPlatform> pointer = std::make_shared<FakeCursorPointerPlatform>();
    std::shared_ptr<FakeCursorRefreshPlatform> refresh = std::make_shared<FakeCursorRefreshPlatform>();
    std::shared_ptr<FakeCursorImagePlatform> cursorImages = std::make_shared<FakeCursorImagePlatform>();
    std::shared_ptr<SenderCursorMotionSampler> sampler;
    std::shared_ptr<FakeNetworkPathMonitor::State> pathMonitor;
    std::shared_ptr<SenderSessionCoordinator> coordinator;
    std::optional<std::string> hostName;
    int changes = 0;
};

} // namespace pravex::testing
