// Cost of what the sender does per frame and per control message: writing a
// video frame body, compared with only copying its bytes into a new buffer,
// and encoding and decoding complete control envelopes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "protocol/binary_wire.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {
namespace {

// Times two kinds of work with Google Benchmark: turning a video frame into one record, and
// turning small control payloads into envelopes and back. Inputs are synthetic and built before
// each timed loop, so the loops measure the protocol calls rather than the setup. The frame
// benchmarks share keyFrame, which lets serialization be set against a bare copy of the same
// bytes. The control benchmarks share encodeMessage: the encode side runs it inside the loop,
// while the decode side runs it once and then decodes that message repeatedly.
Bytes filled(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return Bytes(std::move(bytes));
}

// The three parameter sets add a fixed 24 + 40 + 8 = 72 bytes to whatever payload size is asked
// for, so even a payload of 0 leaves something to copy. Their content is only filled's byte
// pattern, not real codec data.
EncodedFrame keyFrame(std::size_t payloadBytes) {
    EncodedFrame frame;
    frame.metadata = FrameMetadata{.frameIndex = 123'456,
                                   .timestampNanoseconds = 987'654'321'000,
                                   .encodeCompleteTimestampNanoseconds = 987'660'000'000,
                                   .width = 3840,
                                   .height = 2160,
                                   .isKeyFrame = true};
    frame.isKeyFrame = true;
    frame.sourceBytesPerRow = 3840;
    frame.hevcVPS = filled(24, 1);
    frame.h264SPS = filled(40, 2);
    frame.h264PPS = filled(8, 3);
    frame.payload = filled(payloadBytes, 4);
    return frame;
}

void BM_FrameSerialize(benchmark::State& state) {
    const EncodedFrame frame = keyFrame(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto record = BinaryFrameWire::serialize(frame, true);
        // Passing the pointer out and then clobbering memory makes the compiler treat the written
        // bytes as observed; otherwise it could drop the stores.
        benchmark::DoNotOptimize(record->data());
        benchmark::ClobberMemory();
    }
    // Counts payload bytes only, leaving out the 72 parameter-set bytes and the header. The
    // baseline counts the same way, so the rates compare directly; with argument 0 only the time
    // per iteration says anything.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor serialize is measured against: the frame's bytes copied into a
// freshly allocated buffer, with no header at all.
void BM_FrameCopyBaseline(benchmark::State& state) {
    const EncodedFrame frame = keyFrame(static_cast<std::size_t>(state.range(0)));
    // The pointers refer into frame, which outlives the loop. Dereferencing the three optional
    // sets relies on keyFrame filling them all.
    const Bytes* parts[] = {&*frame.hevcVPS, &*frame.h264SPS, &*frame.h264PPS, &frame.payload};
    std::size_t total = 0;
    for (const Bytes* p : parts)
        total += p->size();
    for (auto _ : state) {
        // Leaves the new bytes uninitialised, so no zero fill is charged to the baseline. The
        // copies below overwrite exactly total bytes, for example 65,536 + 72 = 65,608.
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(total);
        std::uint8_t* out = buffer.get();
        for (const Bytes* p : parts) {
            std::memcpy(out, p->data(), p->size());
            out += p->size();
        }
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Argument 0 shows the fixed cost per frame: the header and one allocation.
BENCHMARK(BM_FrameSerialize)->Arg(0)->Arg(64 << 10)->Arg(1 << 20);
// Keep these sizes equal to those of BM_FrameSerialize, so that each result has its counterpart.
BENCHMARK(BM_FrameCopyBaseline)->Arg(0)->Arg(64 << 10)->Arg(1 << 20);

// Argument 0: the sender's own heartbeat (one key); 1: the receiver's answer
// with every timestamp, which is what the sender decodes.
HeartbeatPayload heartbeat(std::int64_t kind) {
    if (kind == 0) return HeartbeatPayload{.transmitTimestampNanoseconds = 1'234'567'890'123};
    return HeartbeatPayload{.transmitTimestampNanoseconds = 5'234'567'890'123,
                            .originTimestampNanoseconds = 1'234'567'890'123,
                            .receiveTimestampNanoseconds = 5'234'567'800'000,
                            .renderedFrameIndex = 73'512,
                            .renderedFrameSenderTimestampNanoseconds = 1'234'500'000'000,
                            .renderedFrameSenderEncodeTimestampNanoseconds = 1'234'504'000'000,
                            .renderedFrameReceiverArrivalTimestampNanoseconds = 5'234'520'000'000,
                            .renderedFrameReceiverTimestampNanoseconds = 5'234'530'000'000};
}

HelloPayload hello() {
    return HelloPayload{.senderName = "Studio workstation",
                        .requestedProtocolVersion = NetworkProtocol::kProtocolVersion,
                        .preferredVideoTransport = NetworkProtocol::VideoTransportMode::tcp,
                        .targetWidth = 2560,
                        .targetHeight = 1600};
}

// Payload, then envelope: the work of one outgoing message.
template <class Payload>
Bytes encodeMessage(const Payload& payload, NetworkProtocol::MessageType type, std::uint64_t sequence) {
    auto json = encodeJSON(payload);
    // The encoded payload is nested as bytes in the envelope, which is why a message takes two
    // encoding passes.
    NetworkEnvelope envelope{.type = type, .sequenceNumber = sequence, .payload = *json};
    return *encodeJSON(envelope);
}

// The payload is built once by the caller, while the sequence number rises from 1 so that
// successive messages differ.
template <class Payload>
void encodeBench(benchmark::State& state, const Payload& payload, NetworkProtocol::MessageType type) {
    std::uint64_t sequence = 1;
    for (auto _ : state) {
        Bytes message = encodeMessage(payload, type, sequence++);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Decode> void decodeBench(benchmark::State& state, const Bytes& message, Decode decodePayload) {
    for (auto _ : state) {
        auto envelope = decodeNetworkEnvelope(message.span());
        // This span views bytes held by envelope, so envelope has to stay alive until the payload
        // is decoded.
        auto payload = decodePayload(envelope->payload.span());
        benchmark::DoNotOptimize(payload.ok());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HeartbeatEncode(benchmark::State& state) {
    encodeBench(state, heartbeat(state.range(0)), NetworkProtocol::MessageType::heartbeat);
}
void BM_HeartbeatDecode(benchmark::State& state) {
    // The message type and the decoder passed below must both match the payload.
    Bytes message = encodeMessage(heartbeat(state.range(0)), NetworkProtocol::MessageType::heartbeat, 42);
    decodeBench(state, message, decodeHeartbeatPayload);
}
void BM_HelloEncode(benchmark::State& state) { encodeBench(state, hello(), NetworkProtocol::MessageType::hello); }
void BM_HelloDecode(benchmark::State& state) {
    Bytes message = encodeMessage(hello(), NetworkProtocol::MessageType::hello, 1);
    decodeBench(state, message, decodeHelloPayload);
}

// These arguments select the heartbeat kind, not a size.
BENCHMARK(BM_HeartbeatEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_HeartbeatDecode)->Arg(0)->Arg(1);
BENCHMARK(BM_HelloEncode);
BENCHMARK(BM_HelloDecode);

} // namespace
} // namespace pravex

// Defines the global main, so it must stay outside the namespaces; the BENCHMARK lines have
// registered their cases during static initialisation, before it runs.
BENCHMARK_MAIN();
