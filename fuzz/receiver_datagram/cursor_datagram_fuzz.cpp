// One datagram of arbitrary bytes through the receiver's pointer datagram
// parser and into its pointer state and statistics document. Besides
// crashes and hangs, it checks that whatever is accepted is safe to apply:
// a binary datagram of exactly 21 bytes, coordinates finite inside [0, 1],
// a known ownership intent and never a picture.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pointer/cursor_datagram.hpp"
#include "statistics/receiver_stats.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool inUnitRange(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pravex;
    using namespace pravex::receiver;
    auto parsed = parseCursorDatagram(std::span<const std::uint8_t>(data, size));
    if (!parsed) {
        check(!parsed.error().description().empty());
        return 0;
    }
    if (parsed->kind == CursorDatagramKind::binary) check(size == 21);
    check(inUnitRange(parsed->state.normalizedX) && inUnitRange(parsed->state.normalizedY));
    check(position(parsed->state.ownershipIntent) <= position(CursorOwnershipIntent::hidden));
    check(!parsed->state.appearance);

    ReceiverStats stats;
    stats.cursor.applyDatagram(*parsed, 1);
    check(stats.cursor.pointer && stats.cursor.datagrams() == 1);
    check(!stats.toJSON().empty());
    return 0;
}
