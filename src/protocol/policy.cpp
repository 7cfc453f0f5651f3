#include "protocol/network_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace pravex::NetworkProtocol {

namespace {

__extension__ typedef __int128 Wide;
constexpr Wide kInt64Max = std::numeric_limits<std::int64_t>::max();

bool fitsInt64(std::uint64_t v) { return v <= static_cast<std::uint64_t>(kInt64Max); }

// A latency in milliseconds from a nanosecond difference; absent when
// negative or beyond signed 64 bits.
std::optional<double> latency(Wide nanoseconds) {
    if (nanoseconds < 0 || nanoseconds > kInt64Max) return std::nullopt;
    return static_cast<double>(static_cast<std::int64_t>(nanoseconds)) / 1e6;
}

} // namespace

std::optional<SenderHeartbeatEvaluation> evaluateSenderHeartbeat(const HeartbeatPayload& heartbeat,
                                                                 std::uint64_t localReceiveTimestampNanoseconds) {
    if (!heartbeat.originTimestampNanoseconds || !heartbeat.receiveTimestampNanoseconds) return std::nullopt;
    // Timestamps beyond signed 64 bits are not uptimes of any real clock:
    // such a heartbeat is ignored rather than evaluated with wrapped values.
    const std::uint64_t t1u = *heartbeat.originTimestampNanoseconds;
    const std::uint64_t t2u = *heartbeat.receiveTimestampNanoseconds;
    const std::uint64_t t3u = heartbeat.transmitTimestampNanoseconds;
    const std::uint64_t t4u = localReceiveTimestampNanoseconds;
    if (!fitsInt64(t1u) || !fitsInt64(t2u) || !fitsInt64(t3u) || !fitsInt64(t4u)) return std::nullopt;
    const Wide t1 = t1u, t2 = t2u, t3 = t3u, t4 = t4u;

    const Wide theta = ((t2 - t1) + (t3 - t4)) / 2; // truncates toward zero
    const Wide delta = std::max<Wide>(t4 - t1, 0) - std::max<Wide>(t3 - t2, 0);

    SenderHeartbeatEvaluation result;
    result.roundTripMilliseconds = static_cast<double>(static_cast<std::int64_t>(std::max<Wide>(delta, 0))) / 1e6;

    auto field = [](const std::optional<std::uint64_t>& v) -> std::optional<Wide> {
        if (!v || !fitsInt64(*v)) return std::nullopt;
        return static_cast<Wide>(*v);
    };
    const auto s = field(heartbeat.renderedFrameSenderTimestampNanoseconds);
    const auto e = field(heartbeat.renderedFrameSenderEncodeTimestampNanoseconds);
    const auto a = field(heartbeat.renderedFrameReceiverArrivalTimestampNanoseconds);
    const auto r = field(heartbeat.renderedFrameReceiverTimestampNanoseconds);

    if (r && s) result.estimatedDisplayLatencyMilliseconds = latency(*r - (*s + theta));
    if (e && s) result.captureToEncodeLatencyMilliseconds = latency(*e - *s);
    if (a && e) result.encodeToReceiveLatencyMilliseconds = latency(*a - (*e + theta));
    if (r && a) result.receiveToRenderLatencyMilliseconds = latency(*r - *a);
    return result;
}

std::int64_t recommendedVideoBitrateBps(std::int64_t width, std::int64_t height, std::int64_t fps) {
    constexpr std::int64_t kMax = 2'000'000'000;
    constexpr std::int64_t kMin = 50'000'000;
    const std::int64_t w = std::max<std::int64_t>(width, 1);
    const std::int64_t h = std::max<std::int64_t>(height, 1);
    const std::int64_t f = std::max<std::int64_t>(fps, 1);
    std::int64_t product = 0;
    if (__builtin_mul_overflow(w, h, &product) || __builtin_mul_overflow(product, f, &product)) {
        return kMax; // far beyond the ceiling either way
    }
    const double raw = std::trunc(static_cast<double>(product) * 0.2);
    const std::int64_t capped = raw >= static_cast<double>(kMax) ? kMax : static_cast<std::int64_t>(raw);
    return std::max(capped, kMin);
}

namespace {

// word stands in text with no letter or digit right before or after it.
bool containsWholeWord(std::string_view text, std::string_view word) {
    auto isWordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
        const bool endsWord = end == text.size() || !isWordCharacter(text[end]);
        if (startsWord && endsWord) return true;
    }
    return false;
}

} // namespace

// The tier words are matched as whole words: Linux brand strings are full of
// "Processor", which a plain substring test would read as "Pro".
VideoHardwareTier videoHardwareTier(std::string_view brand) {
    for (std::string_view word : {"Pro", "Max", "Ultra"}) {
        if (containsWholeWord(brand, word)) return VideoHardwareTier::highPerformanceRetina;
    }
    return VideoHardwareTier::balancedRetina;
}

} // namespace pravex::NetworkProtocol
