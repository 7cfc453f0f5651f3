// Arbitrary bytes, cut into arbitrary chunks, through the receiver's record
// reader. The input's last bytes pick the record limit (small, so that it
// is reached) and the chunk sizes; its front is the stream.
// Besides crashes and hangs, it checks the records against a plain reading
// of the whole stream: the same bodies in the same order, the failure at
// the same record and sticking, and never more buffered than one record,
// its length and one chunk.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "network/stream_record_reader.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Expected {
    std::vector<std::vector<std::uint8_t>> bodies;
    bool fails = false; // a length over the limit follows the bodies
};

// The stream read in one go: complete records up to the first length over
// the limit or the end.
Expected readWhole(const std::vector<std::uint8_t>& stream, std::uint32_t limit) {
    Expected expected;
    std::size_t offset = 0;
    while (stream.size() - offset >= 4) {
        const std::uint32_t length = pravex::loadUInt32BE(stream.data() + offset);
        if (length > limit) {
            expected.fails = true;
            break;
        }
        if (stream.size() - offset - 4 < length) break;
        expected.bodies.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                                     stream.begin() + static_cast<std::ptrdiff_t>(offset + 4 + length));
        offset += 4 + std::size_t{length};
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint32_t limit = input.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
    std::vector<std::size_t> chunkSizes;
    std::vector<std::uint8_t> stream;
    while (input.remaining_bytes() > 0) {
        const std::size_t chunkSize = input.ConsumeIntegralInRange<std::size_t>(1, 300);
        std::vector<std::uint8_t> chunk = input.ConsumeBytes<std::uint8_t>(chunkSize);
        if (chunk.empty()) break;
        chunkSizes.push_back(chunk.size());
        stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
    const Expected expected = readWhole(stream, limit);

    pravex::receiver::StreamRecordReader reader(limit);
    std::size_t offset = 0, records = 0;
    bool failed = false;
    for (const std::size_t chunkSize : chunkSizes) {
        reader.append(std::span<const std::uint8_t>(stream.data() + offset, chunkSize));
        offset += chunkSize;
        for (;;) {
            auto next = reader.next();
            if (!next) {
                failed = true;
                check(reader.failed());
                check(reader.bufferedBytes() == 0);
                check(!reader.next()); // the failure sticks
                break;
            }
            if (!*next) break;
            check(records < expected.bodies.size());
            const auto& body = expected.bodies[records++];
            check((*next)->size() == body.size());
            check(std::equal(body.begin(), body.end(), (*next)->begin()));
        }
        if (failed) break;
        // Only the unfinished record waits.
        check(reader.bufferedBytes() < std::size_t{limit} + 4 + chunkSize);
    }
    check(records == expected.bodies.size());
    check(failed == expected.fails);
    return 0;
}
