// The coordinator built the way the programs build it: the real services
// over the platform environment's facilities, here all fakes.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "protocol/network_protocol.hpp"
#include "support/fake_platform_environment.hpp"

namespace pravex::testing {
namespace {

// Builds the sender's services over a fake platform environment, then a coordinator over those
// services, and follows a connect until its hello is on the wire. Work passes between the
// transport's own queue and the manual main queue, so the test has to let each side catch up
// before it looks at the result. The hello is unpacked from the sent record to show that the
// environment's host name reached the receiver's side. A second test takes the services away one
// at a time and expects construction to be refused.
HelloPayload helloIn(const Bytes& record) {
    // The envelope starts after the record's first four bytes, which are left out of the decoding.
    auto envelope = decodeNetworkEnvelope(record.slice(4, record.size() - 4).span());
    EXPECT_TRUE(envelope.ok());
    EXPECT_EQ(envelope->type, NetworkProtocol::MessageType::hello);
    auto hello = decodeHelloPayload(envelope->payload.span());
    EXPECT_TRUE(hello.ok());
    // A failed expectation does not end the function, so an empty payload is returned rather than
    // reading a result that holds none.
    return hello.ok() ? *hello : HelloPayload{};
}

TEST(SenderServices, AreMadeOnceFromTheEnvironmentAndCarryItsHostFacts) {
    log::Capture logs;
    ManualMainQueue queue;
    FakePlatformEnvironment environment;
    environment.hostName = "studio";
    environment.processorBrand = "Apple M2 Max";
    environment.interfaces = {"eth0: 192.0.2.7"};

    SenderSessionServices services = makeSenderServices(environment, &queue);
    auto coordinator = SenderSessionCoordinator::create(queue, services);
    // Each count is exactly one after both the services and the coordinator exist, so neither step
    // may ask the environment for a second instance.
    EXPECT_EQ(environment.makeCounts.connections, 1);
    EXPECT_EQ(environment.makeCounts.capture, 1);
    EXPECT_EQ(environment.makeCounts.encoder, 1);
    EXPECT_EQ(environment.makeCounts.monitors, 1);
    EXPECT_EQ(environment.makeCounts.pointer, 1);
    EXPECT_EQ(environment.makeCounts.refresh, 1);
    EXPECT_EQ(coordinator->localInterfaceDescriptions(), environment.interfaces);
    EXPECT_EQ(coordinator->detectedVideoHardwareTier(), NetworkProtocol::VideoHardwareTier::highPerformanceRetina);

    coordinator->connect("receiver.local", {}, 50999, NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    services.transportService->debugSnapshot(); // the connect has reached the transport's queue
    auto connection = environment.connections->last();
    // Fatal, since everything below goes through this pointer.
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->host, "receiver.local");
    connection->becomeReady();
    queue.drain(); // the coordinator hears of it and queues the hello
    // The drain ran the coordinator's side; this waits for the transport to take up the hello
    // before the sends are counted.
    services.transportService->debugSnapshot();
    ASSERT_EQ(connection->sends().size(), 1u);
    EXPECT_EQ(helloIn(connection->sends()[0].content).senderName, "studio");
    coordinator->stopSession();
    services.transportService->debugSnapshot();
}

TEST(SenderSessionCoordinator, RefusesToBeBuiltWithoutAService) {
    ManualMainQueue queue;
    FakePlatformEnvironment environment;
    SenderSessionServices complete = makeSenderServices(environment, &queue);
    struct Case {
        const char* missing;
        void (*remove)(SenderSessionServices&);
    };
    const Case cases[] = {
        {"captureService", [](SenderSessionServices& s) { s.captureService.reset(); }},
        {"encoderService", [](SenderSessionServices& s) { s.encoderService.reset(); }},
        {"transportService", [](SenderSessionServices& s) { s.transportService.reset(); }},
        {"cursorDatagramTransportService", [](SenderSessionServices& s) { s.cursorDatagramTransportService.reset(); }},
        {"virtualDisplayService", [](SenderSessionServices& s) { s.virtualDisplayService.reset(); }},
        {"cursorPointerPlatform", [](SenderSessionServices& s) { s.cursorPointerPlatform.reset(); }},
        {"cursorMotionSampler", [](SenderSessionServices& s) { s.cursorMotionSampler.reset(); }},
        {"cursorRefreshPlatform", [](SenderSessionServices& s) { s.cursorRefreshPlatform.reset(); }},
        {"wiredPathStatusMonitor", [](SenderSessionServices& s) { s.wiredPathStatusMonitor.reset(); }},
        {"localHostName", [](SenderSessionServices& s) { s.localHostName = nullptr; }},
        {"localIPv4Descriptions", [](SenderSessionServices& s) { s.localIPv4Descriptions = nullptr; }},
        {"chipBrandString", [](SenderSessionServices& s) { s.chipBrandString = nullptr; }},
    };
    for (const Case& c : cases) {
        // Works on a copy, so resetting a member there leaves the complete set intact for the next
        // case.
        SenderSessionServices services = complete;
        c.remove(services);
        try {
            SenderSessionCoordinator::create(queue, services);
            // Reached only if create returned. The exception's text must name exactly the member
            // that was taken away.
            ADD_FAILURE() << "built without " << c.missing;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("SenderSessionCoordinator needs ") + c.missing);
        }
    }
}

} // namespace
} // namespace pravex::testing
