/*
 * Checks and decodes pointer datagrams, and keeps the receiver's pointer state and its statistics.
 * parseCursorDatagram picks the binary or the JSON parser by the first bytes and tests the
 * position for both. A parsed datagram then goes to ReceiverCursorStats::applyDatagram, which
 * counts it, and a state from the stream to applyStreamState. Both end in apply, where the
 * sender's timestamp decides whether the pointer changes. addCursorStatsJSON reads the result.
 */
#include "pointer/cursor_datagram.hpp"

#include <algorithm>

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "pointer/cursor_datagram_json.hpp"
#include "protocol/binary_wire.hpp"

namespace pravex::receiver {

namespace {

constexpr std::string_view kDomain = "CursorDatagram";

// Every parse failure has code 1; only the description tells them apart.
Error malformed(std::string what) { return Error(std::string(kDomain), 1, std::move(what)); }

// Both ends belong to the range; NaN and infinities do not.
bool inUnitRange(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

// Expects the caller to have matched the four magic bytes. Behind them come the flags at 4, the
// big-endian timestamp at 5 and the two coordinates as big-endian float bits at 13 and 17. The
// exact size check has to come first, because the loads below do no bounds checks.
Result<CursorDatagram> parseBinary(std::span<const std::uint8_t> d) {
    if (d.size() != BinaryCursorWire::kSize) {
        return malformed(fmt::format("binary datagram of {} bytes (expected {})", d.size(), BinaryCursorWire::kSize));
    }
    CursorDatagram out;
    out.kind = CursorDatagramKind::binary;
    const std::uint8_t flags = d[4];
    // Bit 0 is visibility and the remaining bits are the intent: flags 0x03 mean visible with
    // intent 1.
    const unsigned intent = flags >> 1;
    // Tested before the cast below, so that no value above the last accepted intent becomes an
    // enum value.
    if (intent > position(CursorOwnershipIntent::hidden)) {
        return malformed(fmt::format("unknown ownership intent {} in flags 0x{:02X}", intent, flags));
    }
    out.state.isVisible = (flags & 1) != 0;
    out.state.ownershipIntent = static_cast<CursorOwnershipIntent>(intent);
    out.state.timestampNanoseconds = loadUInt64BE(d.data() + 5);
    // Any bit pattern converts, NaN included; parseCursorDatagram checks the range afterwards. The
    // bits 0x3F000000 are 0.5.
    out.state.normalizedX = std::bit_cast<float>(loadUInt32BE(d.data() + 13));
    out.state.normalizedY = std::bit_cast<float>(loadUInt32BE(d.data() + 17));
    return out;
}

Result<CursorDatagram> parseEnvelope(std::span<const std::uint8_t> d) {
    auto envelope = decodeNetworkEnvelope(d);
    if (!envelope) return malformed(fmt::format("envelope: {}", envelope.error().description()));
    // Version and type are settled before the payload is decoded as a cursor state.
    if (envelope->version != NetworkProtocol::kProtocolVersion) {
        return malformed(
            fmt::format("envelope version {} (expected {})", envelope->version, NetworkProtocol::kProtocolVersion));
    }
    if (envelope->type != NetworkProtocol::MessageType::cursorState) {
        return malformed(fmt::format("a {} envelope", NetworkProtocol::toString(envelope->type)));
    }
    auto state = decodeCursorStatePayload(envelope->payload.span());
    if (!state) return malformed(fmt::format("cursorState payload: {}", state.error().description()));
    CursorDatagram out;
    out.kind = CursorDatagramKind::envelope;
    out.state = std::move(*state);
    // Drops a picture the JSON may have carried, so both datagram kinds yield a state without one.
    out.state.appearance.reset();
    return out;
}

} // namespace

Result<CursorDatagram> parseCursorDatagram(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > kMaxCursorDatagramBytes) {
        return malformed(fmt::format("datagram of {} bytes", datagram.size()));
    }
    // This error survives only for an empty datagram; the other paths replace it or return.
    Result<CursorDatagram> parsed = malformed("empty datagram");
    // The size test guards memcmp against short input: the three bytes "QVC" are reported as an
    // unknown kind.
    if (datagram.size() >= 4 && std::memcmp(datagram.data(), "QVCM", 4) == 0) {
        parsed = parseBinary(datagram);
    } else if (!datagram.empty() && datagram[0] == '{') {
        parsed = parseEnvelope(datagram);
    } else if (!datagram.empty()) {
        std::string head;
        for (std::size_t i = 0; i < std::min<std::size_t>(datagram.size(), 4); ++i)
            head += fmt::format(" {:02X}", datagram[i]);
        return malformed(fmt::format("{} bytes of an unknown kind (first bytes{})", datagram.size(), head));
    }
    if (parsed && !hasValidCursorPosition(parsed->state)) {
        return malformed(
            fmt::format("position ({}, {}) outside [0, 1]", parsed->state.normalizedX, parsed->state.normalizedY));
    }
    return parsed;
}

bool hasValidCursorPosition(const CursorStatePayload& state) {
    return inUnitRange(state.normalizedX) && inUnitRange(state.normalizedY);
}

// Windows close on an arrival and not on a timer. Arrivals at 0, 0.25, 0.5, 0.75 and 1 s close a
// window at the fifth: 4 counted over 1 s gives 4 per second. After a pause the window is simply
// longer, and when arrivals stop the last rate stays.
void ArrivalRate::note(std::uint64_t arrivalNanoseconds) {
    constexpr std::uint64_t kWindow = 1'000'000'000;
    if (count_ == 0) {
        firstNanoseconds_ = arrivalNanoseconds;
        windowStartNanoseconds_ = arrivalNanoseconds;
    }
    ++count_;
    lastNanoseconds_ = std::max(lastNanoseconds_, arrivalNanoseconds);
    // The first comparison keeps the unsigned subtraction from wrapping when an arrival time lies
    // before the window's start.
    if (arrivalNanoseconds >= windowStartNanoseconds_ && arrivalNanoseconds - windowStartNanoseconds_ >= kWindow) {
        const double seconds = static_cast<double>(arrivalNanoseconds - windowStartNanoseconds_) / 1e9;
        lastWindowPerSecond_ = static_cast<double>(windowCount_) / seconds;
        windowStartNanoseconds_ = arrivalNanoseconds;
        windowCount_ = 0;
    }
    // Runs after the reset, so the arrival that closes a window is the first one counted in the
    // next.
    ++windowCount_;
}

// Counts intervals, not arrivals: 5 arrivals spread over 1 s give 4 per second. One arrival, or
// arrivals all at the same time, have no span to divide by and give none.
std::optional<double> ArrivalRate::meanPerSecond() const {
    if (count_ < 2 || lastNanoseconds_ <= firstNanoseconds_) return std::nullopt;
    return static_cast<double>(count_ - 1) / (static_cast<double>(lastNanoseconds_ - firstNanoseconds_) / 1e9);
}

namespace {

ReceiverPointerState pointerState(const CursorStatePayload& state, std::uint64_t arrivalNanoseconds,
                                  std::string source) {
    ReceiverPointerState p;
    p.normalizedX = state.normalizedX;
    p.normalizedY = state.normalizedY;
    p.isVisible = state.isVisible;
    p.ownershipIntent = state.ownershipIntent;
    p.timestampNanoseconds = state.timestampNanoseconds;
    p.arrivalNanoseconds = arrivalNanoseconds;
    p.source = std::move(source);
    return p;
}

} // namespace

// Takes a datagram that parseCursorDatagram accepted; the position is not checked again. Counters
// and rate are updated before the staleness test, so a stale datagram still counts as received.
void ReceiverCursorStats::applyDatagram(const CursorDatagram& datagram, std::uint64_t arrivalNanoseconds) {
    ++(datagram.kind == CursorDatagramKind::binary ? binaryDatagrams : envelopeDatagrams);
    datagramRate.note(arrivalNanoseconds);
    apply(datagram.state, arrivalNanoseconds, "datagram");
}

void ReceiverCursorStats::applyStreamState(const CursorStatePayload& state, std::uint64_t arrivalNanoseconds) {
    // Stream states do not pass through parseCursorDatagram, so their position is checked here.
    if (!hasValidCursorPosition(state)) return;
    apply(state, arrivalNanoseconds, "stream");
}

// Forgets only the time; the pointer and the counters carry on across senders.
void ReceiverCursorStats::beginSender() { newestTimestampNanoseconds_.reset(); }

// Not a pure test: a time that passes becomes the newest, so call it once per state. With 200 as
// the newest, 150 is refused and a second 200 passes.
bool ReceiverCursorStats::isCurrent(std::uint64_t timestampNanoseconds) {
    if (newestTimestampNanoseconds_ && timestampNanoseconds < *newestTimestampNanoseconds_) return false;
    newestTimestampNanoseconds_ = timestampNanoseconds;
    return true;
}

void ReceiverCursorStats::apply(const CursorStatePayload& state, std::uint64_t arrivalNanoseconds, std::string source) {
    if (!isCurrent(state.timestampNanoseconds)) {
        ++staleStates;
        return;
    }
    pointer = pointerState(state, arrivalNanoseconds, std::move(source));
    // The pointer is stored first, so the callback already sees the new state in this object.
    if (onPointer) onPointer(*pointer);
}

void addCursorStatsJSON(nlohmann::json& json, const ReceiverCursorStats& stats) {
    auto optional = [](const std::optional<double>& value) -> nlohmann::json {
        if (!value) return nullptr;
        return *value;
    };
    // The sum of the two accepted kinds; malformed and foreign datagrams are reported separately
    // and are not part of it.
    json["cursorDatagramsReceived"] = stats.datagrams();
    json["cursorBinaryDatagramsReceived"] = stats.binaryDatagrams;
    json["cursorEnvelopeDatagramsReceived"] = stats.envelopeDatagrams;
    json["malformedCursorDatagrams"] = stats.malformedDatagrams;
    json["foreignCursorDatagrams"] = stats.foreignDatagrams;
    json["cursorDatagramsPerSecond"] = optional(stats.datagramRate.lastWindowPerSecond());
    json["cursorDatagramMeanPerSecond"] = optional(stats.datagramRate.meanPerSecond());
    if (!stats.pointer) {
        json["pointer"] = nullptr;
        return;
    }
    const ReceiverPointerState& p = *stats.pointer;
    json["pointer"] = {
        {"normalizedX", p.normalizedX},
        {"normalizedY", p.normalizedY},
        {"isVisible", p.isVisible},
        {"ownershipIntent", std::string(toString(p.ownershipIntent))},
        {"timestampNanoseconds", p.timestampNanoseconds},
        {"arrivalNanoseconds", p.arrivalNanoseconds},
        {"source", p.source},
    };
}

} // namespace pravex::receiver
