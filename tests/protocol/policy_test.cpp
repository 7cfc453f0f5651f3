/*
 * Checks three protocol calculations against tables of inputs and expected results: the round trip
 * and latencies derived from a heartbeat answer, the video bitrate for a picture size and frame
 * rate, and the hardware tier read from a CPU brand string. Many heartbeat rows start from one
 * fixed answer, which helpers extend with rendered-frame stamps or alter in a single field. Each
 * test loops over its table and attaches the row's name or inputs to the checks, so a failure
 * points at its row.
 */
#include "protocol/network_protocol.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace pravex {
namespace {

using namespace NetworkProtocol;

// Unsigned, so kInt64Max + 1 is exactly 2^63, the first stamp too large for signed 64 bits; on a
// signed constant the sum would overflow.
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Signed counterpart for the bitrate table, whose width, height and fps are signed.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// The answer to a sender heartbeat sent at 1 ms, received by the receiver at
// 5 ms on its clock and answered at 5.1 ms; it arrives back at 2.3 ms.
// Clock offset 3.4 ms, round trip 1.2 ms.
HeartbeatPayload answer() {
    // Round trip: (2.3 - 1.0) - (5.1 - 5.0) = 1.2 ms. Offset: ((5.0 - 1.0) + (5.1 - 2.3)) / 2 =
    // 3.4 ms. The arrival time is not in the payload; the table passes it as t4.
    return HeartbeatPayload{.transmitTimestampNanoseconds = 5'100'000,
                            .originTimestampNanoseconds = 1'000'000,
                            .receiveTimestampNanoseconds = 5'000'000};
}

// s and e are read on the sender's clock, a and r on the receiver's. Differences that cross clocks
// therefore need the offset, while e - s and r - a do not. An empty argument leaves its stamp
// absent.
HeartbeatPayload withRendered(std::optional<std::uint64_t> s, std::optional<std::uint64_t> e,
                              std::optional<std::uint64_t> a, std::optional<std::uint64_t> r) {
    HeartbeatPayload heartbeat = answer();
    // No expected value depends on this number; the truncation rows leave it unset and still
    // expect a display latency.
    heartbeat.renderedFrameIndex = 77;
    heartbeat.renderedFrameSenderTimestampNanoseconds = s;
    heartbeat.renderedFrameSenderEncodeTimestampNanoseconds = e;
    heartbeat.renderedFrameReceiverArrivalTimestampNanoseconds = a;
    heartbeat.renderedFrameReceiverTimestampNanoseconds = r;
    return heartbeat;
}

TEST(SenderHeartbeatEvaluation, FourTimestampExchange) {
    struct Case {
        const char* name;
        HeartbeatPayload heartbeat;
        std::uint64_t t4;
        // Empty means the exchange itself is unusable. A present value holds the round trip even
        // when all latencies are absent.
        std::optional<SenderHeartbeatEvaluation> expected;
    };
    // Changes one field of a complete answer, so that field alone accounts for the missing result.
    auto only = [](auto mutate) {
        HeartbeatPayload h = answer();
        mutate(h);
        return h;
    };
    // In "all latencies", display is 6.0 - (1.0 + 3.4) = 1.6 ms, capture to encode 1.5 - 1.0 =
    // 0.5, encode to receive 5.6 - (1.5 + 3.4) = 0.7 and receive to render 6.0 - 5.6 = 0.4. A
    // missing, oversized or negative part drops just the latencies it touches. A negative round
    // trip becomes zero instead: with the local clock behind, (0.5 - 1.0) - 0.1 = -0.6 ms gives 0.
    const std::vector<Case> cases = {
        {"round trip without rendered frame", answer(), 2'300'000, SenderHeartbeatEvaluation{1.2}},
        // θ = 3.4 ms moves the sender-clock stamps onto the receiver's clock.
        {"all latencies", withRendered(1'000'000, 1'500'000, 5'600'000, 6'000'000), 2'300'000,
         SenderHeartbeatEvaluation{1.2, 1.6, 0.5, 0.7, 0.4}},
        {"display latency alone", withRendered(1'000'000, std::nullopt, std::nullopt, 6'000'000), 2'300'000,
         SenderHeartbeatEvaluation{1.2, 1.6, std::nullopt, std::nullopt, std::nullopt}},
        {"zero differences are kept", withRendered(1'000'000, 1'000'000, 4'400'000, 4'400'000), 2'300'000,
         SenderHeartbeatEvaluation{1.2, 0.0, 0.0, 0.0, 0.0}},
        {"negative differences are absent", withRendered(2'000'000, 1'500'000, 4'000'000, 3'000'000), 2'300'000,
         SenderHeartbeatEvaluation{1.2}},
        {"no origin", only([](HeartbeatPayload& h) { h.originTimestampNanoseconds.reset(); }), 2'300'000, std::nullopt},
        {"no receive time", only([](HeartbeatPayload& h) { h.receiveTimestampNanoseconds.reset(); }), 2'300'000,
         std::nullopt},
        {"receiver hold longer than the trip clamps to zero",
         HeartbeatPayload{
             .transmitTimestampNanoseconds = 10, .originTimestampNanoseconds = 0, .receiveTimestampNanoseconds = 0},
         5, SenderHeartbeatEvaluation{0.0}},
        {"local clock behind the origin", answer(), 500'000, SenderHeartbeatEvaluation{0.0}},
        // ((0 - 0) + (0 - 3)) / 2 truncates to -1, not -2: r - (s + θ) = 10 + 1.
        {"offset truncates toward zero (negative)",
         HeartbeatPayload{.transmitTimestampNanoseconds = 0,
                          .originTimestampNanoseconds = 0,
                          .receiveTimestampNanoseconds = 0,
                          .renderedFrameSenderTimestampNanoseconds = 0,
                          .renderedFrameReceiverTimestampNanoseconds = 10},
         3, SenderHeartbeatEvaluation{0.000003, 0.000011}},
        {"offset truncates toward zero (positive)",
         HeartbeatPayload{.transmitTimestampNanoseconds = 3,
                          .originTimestampNanoseconds = 0,
                          .receiveTimestampNanoseconds = 0,
                          .renderedFrameSenderTimestampNanoseconds = 0,
                          .renderedFrameReceiverTimestampNanoseconds = 10},
         0, SenderHeartbeatEvaluation{0.0, 0.000009}},
        // Sums of two such stamps exceed signed 64 bits on the way.
        {"largest signed stamps",
         HeartbeatPayload{.transmitTimestampNanoseconds = kInt64Max,
                          .originTimestampNanoseconds = 0,
                          .receiveTimestampNanoseconds = kInt64Max,
                          .renderedFrameSenderTimestampNanoseconds = 0,
                          .renderedFrameReceiverTimestampNanoseconds = kInt64Max},
         0, SenderHeartbeatEvaluation{0.0, 0.0}},
        // No uptime clock reaches 2^63 ns; such stamps are ignored instead of
        // being evaluated as wrapped negative numbers.
        {"transmit stamp beyond signed 64 bits",
         only([](HeartbeatPayload& h) { h.transmitTimestampNanoseconds = kInt64Max + 1; }), 2'300'000, std::nullopt},
        {"origin stamp beyond signed 64 bits",
         only([](HeartbeatPayload& h) { h.originTimestampNanoseconds = std::numeric_limits<std::uint64_t>::max(); }),
         2'300'000, std::nullopt},
        {"local stamp beyond signed 64 bits", answer(), kInt64Max + 1, std::nullopt},
        {"rendered stamp beyond signed 64 bits",
         withRendered(1'000'000, 1'500'000, 5'600'000, std::numeric_limits<std::uint64_t>::max()), 2'300'000,
         SenderHeartbeatEvaluation{1.2, std::nullopt, 0.5, 0.7, std::nullopt}},
    };
    for (const Case& c : cases) {
        auto result = evaluateSenderHeartbeat(c.heartbeat, c.t4);
        // Must stop the test on a mismatch: past the next line both optionals are dereferenced,
        // which is valid only because they agree on having a value.
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.name;
        if (!result) continue;
        EXPECT_DOUBLE_EQ(result->roundTripMilliseconds, c.expected->roundTripMilliseconds) << c.name;
        // Optionals compare exactly, unlike the round trip above, which tolerates a few units in
        // the last place. Two empty values match; empty against 0.0 fails, which keeps "absent"
        // apart from "zero".
        EXPECT_EQ(result->estimatedDisplayLatencyMilliseconds, c.expected->estimatedDisplayLatencyMilliseconds)
            << c.name;
        EXPECT_EQ(result->captureToEncodeLatencyMilliseconds, c.expected->captureToEncodeLatencyMilliseconds) << c.name;
        EXPECT_EQ(result->encodeToReceiveLatencyMilliseconds, c.expected->encodeToReceiveLatencyMilliseconds) << c.name;
        EXPECT_EQ(result->receiveToRenderLatencyMilliseconds, c.expected->receiveToRenderLatencyMilliseconds) << c.name;
    }
}

// Expected values are a fifth of the pixels per second, held between 50,000,000 and 2,000,000,000.
// For 3840x2160 at 60 that is 497,664,000 / 5 = 99,532,800; 1920x1080 at 60 gives 24,883,200 and
// is lifted to the floor.
TEST(RecommendedVideoBitrate, ScalesWithPixelsPerSecondBetweenFloorAndCeiling) {
    struct Case {
        std::int64_t width, height, fps, expected;
    };
    // The extreme rows need a product that saturates instead of wrapping. In the last row a
    // negative height neither makes the result negative nor zeroes it: counted as 1, it leaves
    // 2^63 - 1 times 60, far above the ceiling. Counting the three negative factors of -3840x-2160
    // as 1 likewise gives the floor.
    for (const Case& c : std::vector<Case>{
             {1920, 1080, 60, 50'000'000},
             {3840, 2160, 60, 99'532'800},
             {5120, 2880, 60, 176'947'200},
             {300'000'001, 1, 1, 60'000'000}, // 60,000,000.2 truncates
             {1, 1, 1, 50'000'000},
             {0, 0, 0, 50'000'000},
             {-3840, -2160, -60, 50'000'000},
             {100'000, 100'000, 1, 2'000'000'000}, // exactly the ceiling
             {100'000, 100'000, 2, 2'000'000'000},
             {kMaxI64, 1, 1, 2'000'000'000},
             {kMaxI64, kMaxI64, kMaxI64, 2'000'000'000},
             {3'037'000'500, 3'037'000'500, 1, 2'000'000'000}, // w·h just past 2^63
             {kMinI64, kMinI64, kMinI64, 50'000'000},
             {kMaxI64, kMinI64, 60, 2'000'000'000},
         }) {
        EXPECT_EQ(recommendedVideoBitrateBps(c.width, c.height, c.fps), c.expected)
            << c.width << "x" << c.height << "@" << c.fps;
    }
}

// The match is case-sensitive and ignores the vendor: "PRO" and "pro" do not count, while "Max" in
// a Xeon brand does. The word may stand anywhere, even alone, and an empty brand falls to the
// balanced tier.
TEST(VideoHardwareTier, ProMaxOrUltraInTheBrandMeansHighPerformance) {
    struct Case {
        std::string brand;
        VideoHardwareTier expected;
    };
    for (const Case& c : std::vector<Case>{
             {"Apple M2", VideoHardwareTier::balancedRetina},
             {"Apple M2 Pro", VideoHardwareTier::highPerformanceRetina},
             {"Apple M1 Max", VideoHardwareTier::highPerformanceRetina},
             {"Apple M2 Ultra", VideoHardwareTier::highPerformanceRetina},
             {"", VideoHardwareTier::balancedRetina},
             {"apple m2 pro", VideoHardwareTier::balancedRetina},
             {"AMD Ryzen 7 PRO 5850U with Radeon Graphics", VideoHardwareTier::balancedRetina},
             {"Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz", VideoHardwareTier::balancedRetina},
             {"Intel(R) Xeon(R) CPU Max 9480", VideoHardwareTier::highPerformanceRetina},
             // Whole words only: "Processor" holds "Pro", "Maximum" holds "Max".
             {"AMD EPYC 7763 64-Core Processor", VideoHardwareTier::balancedRetina},
             {"Intel Xeon Processor (Icelake)", VideoHardwareTier::balancedRetina},
             {"QEMU Virtual CPU version 2.5+ Maximum", VideoHardwareTier::balancedRetina},
             {"Ultra", VideoHardwareTier::highPerformanceRetina},
             {"Apple M3 Pro (Virtual)", VideoHardwareTier::highPerformanceRetina},
         }) {
        // The quotes keep an empty brand visible in a failure message.
        EXPECT_EQ(videoHardwareTier(c.brand), c.expected) << '"' << c.brand << '"';
    }
    // The text must match the enumerator spelling exactly.
    EXPECT_EQ(toString(VideoHardwareTier::highPerformanceRetina), "highPerformanceRetina");
    EXPECT_EQ(toString(VideoHardwareTier::balancedRetina), "balancedRetina");
}

} // namespace
} // namespace pravex
