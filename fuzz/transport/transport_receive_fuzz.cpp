// Arbitrary bytes, cut into arbitrary chunks, through the stream transport's
// receive path: record framing, the 128 MiB length limit, compaction and
// envelope decoding. Chunk sizes are taken from the end of the input, the
// bytes from its front. Besides crashes and hangs, it checks that the buffer
// never holds more than one largest record, one chunk and the consumed
// front, and that only current-version envelopes come out.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "protocol/binary_wire.hpp"
#include "transport/stream_record_reader.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    pravex::StreamRecordReader reader;
    const pravex::StreamRecordReader::Sink sink = [](pravex::Result<pravex::NetworkEnvelope> outcome) {
        if (outcome) check(outcome->version == pravex::NetworkProtocol::kProtocolVersion);
    };
    while (input.remaining_bytes() > 0) {
        const std::size_t chunkSize = input.ConsumeIntegralInRange<std::size_t>(1, 512);
        const std::vector<std::uint8_t> chunk = input.ConsumeBytes<std::uint8_t>(chunkSize);
        if (chunk.empty()) break;
        reader.append(chunk);
        reader.drain(sink);
        check(reader.readOffset() <= reader.bufferedByteCount());
        check(reader.readOffset() < pravex::StreamRecordReader::kCompactionThreshold);
        // Whatever is left waits for the rest of one record of at most the limit.
        check(reader.bufferedByteCount() - reader.readOffset() < std::size_t{pravex::kMaxStreamRecordBodyBytes} + 4);
    }
    return 0;
}
