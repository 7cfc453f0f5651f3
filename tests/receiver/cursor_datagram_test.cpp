// The receiver's pointer datagram parser and the pointer state it keeps.

#include "pointer/cursor_datagram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/binary_wire.hpp"
#include "statistics/receiver_stats.hpp"

namespace pravex::receiver {
namespace {

// The eight bytes of the timestamp all differ, so a wrong byte order or a shifted offset shows up
// when the parsed timestamp is compared.
CursorStatePayload state(double x, double y, bool isVisible = true,
                         CursorOwnershipIntent intent = CursorOwnershipIntent::remote) {
    CursorStatePayload s;
    s.timestampNanoseconds = 0x0102030405060708;
    s.normalizedX = x;
    s.normalizedY = y;
    s.isVisible = isVisible;
    s.ownershipIntent = intent;
    return s;
}

// Uses the sender's own serializer, so the tests check the parser against the bytes that are
// really sent and not against a second copy of the layout.
std::vector<std::uint8_t> binary(const CursorStatePayload& s) {
    auto bytes = BinaryCursorWire::serialize(s);
    return {bytes.begin(), bytes.end()};
}

// Overwrites four bytes with the float's bits, highest byte first: infinity is 0x7f800000 and
// becomes 7f 80 00 00. The datagram is taken by value, so the caller's good one stays as it was.
// The offset must leave room for four bytes; the callers use 13 for x and 17 for y, the last eight
// of the 21 bytes.
std::vector<std::uint8_t> withFloatAt(std::vector<std::uint8_t> d, std::size_t offset, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        d[offset + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    return d;
}

std::vector<std::uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }

// The defaults, version 2 and type 6, are the ones the parser accepts for a pointer state. Both
// are plain ints, so a case can ask for another version or message type and still get well-formed
// JSON around it.
std::vector<std::uint8_t> envelope(std::string_view payload, int version = 2, int type = 6,
                                   std::uint64_t sequenceNumber = 0) {
    NetworkEnvelope e;
    e.version = static_cast<std::uint16_t>(version);
    e.type = static_cast<NetworkProtocol::MessageType>(type);
    e.sequenceNumber = sequenceNumber;
    e.payload = Bytes::copyOf(payload);
    Bytes json = encodeJSON(e).value();
    return {json.begin(), json.end()};
}

std::vector<std::uint8_t> envelopeOf(const CursorStatePayload& s) { return envelope(encodeJSON(s).value().view()); }

TEST(CursorDatagramParser, AcceptsBothLayoutsAndReadsEveryField) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        CursorDatagramKind kind;
        CursorStatePayload expected;
    };
    // The positions 0 and 1 themselves are valid: both ends of the range are included.
    const CursorStatePayload hidden = state(0, 1, false, CursorOwnershipIntent::hidden);
    CursorStatePayload appearance = state(0.5, 0.5);
    // The expected state for this case has no appearance. The rest of the envelope is still
    // accepted; only the picture is dropped.
    appearance.appearance = CursorAppearancePayload{9, Bytes::copyOf("png"), 16, 16, 1, 1};
    const Case cases[] = {
        {"binary visible remote", binary(state(0.25, 0.75)), CursorDatagramKind::binary, state(0.25, 0.75)},
        {"binary hidden at the corners", binary(hidden), CursorDatagramKind::binary, hidden},
        {"binary local handoff", binary(state(1, 0, false, CursorOwnershipIntent::localHandoff)),
         CursorDatagramKind::binary, state(1, 0, false, CursorOwnershipIntent::localHandoff)},
        {"envelope", envelopeOf(state(0.1, 0.9)), CursorDatagramKind::envelope, state(0.1, 0.9)},
        // A picture is never taken from a datagram.
        {"envelope with an appearance", envelopeOf(appearance), CursorDatagramKind::envelope, state(0.5, 0.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseCursorDatagram(c.datagram);
        // ASSERT ends the whole test and not just this case, because the lines after it read the
        // parsed value, which a failed parse doesn't have.
        ASSERT_TRUE(parsed.ok()) << parsed.error().description();
        EXPECT_EQ(parsed->kind, c.kind);
        // The binary layout carries single precision, the envelope double.
        auto precise = [&](double v) {
            // An envelope position such as 0.1 has to come back as the same double. Sent as a
            // float it would return slightly changed, so for binary cases the expected value is
            // rounded the same way before the exact comparison.
            return c.kind == CursorDatagramKind::binary ? static_cast<double>(static_cast<float>(v)) : v;
        };
        EXPECT_EQ(parsed->state.normalizedX, precise(c.expected.normalizedX));
        EXPECT_EQ(parsed->state.normalizedY, precise(c.expected.normalizedY));
        EXPECT_EQ(parsed->state.isVisible, c.expected.isVisible);
        EXPECT_EQ(parsed->state.ownershipIntent, c.expected.ownershipIntent);
        EXPECT_EQ(parsed->state.timestampNanoseconds, c.expected.timestampNanoseconds);
        EXPECT_FALSE(parsed->state.appearance);
    }
}

// Each case spoils one thing in an otherwise good datagram, or sends something that is no pointer
// state at all. The text it looks for names that one fault, so a case that is refused for another
// reason fails.
TEST(CursorDatagramParser, RefusesWhatItCannotTrust) {
    const auto good = binary(state(0.5, 0.5));
    auto badIntent = good;
    // Byte 4 comes right after the four-byte magic. The length stays 21, so the datagram gets past
    // the length check and is refused for its intent.
    badIntent[4] = 0x07; // intent 3
    const std::vector<std::uint8_t> shortBinary(good.begin(), good.end() - 1);
    auto longBinary = good;
    longBinary.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        const char* says;
    };
    // The last case is one byte more than 65507, the most a UDP datagram carries over IPv4 (65535
    // less 20 bytes of IP header and 8 of UDP header). It starts with '{' as an envelope does, but
    // the error names its size, so the length is checked before any JSON is parsed.
    const Case cases[] = {
        {"empty", {}, "empty datagram"},
        {"unknown magic", text("QVCX and more"), "unknown kind (first bytes 51 56 43 58)"},
        {"magic only", text("QVCM"), "binary datagram of 4 bytes (expected 21)"},
        {"one byte short", shortBinary, "of 20 bytes"},
        {"one byte long", longBinary, "of 22 bytes"},
        {"intent out of range", badIntent, "unknown ownership intent 3"},
        {"x not a number", withFloatAt(good, 13, std::numeric_limits<float>::quiet_NaN()), "outside [0, 1]"},
        {"y infinite", withFloatAt(good, 17, std::numeric_limits<float>::infinity()), "outside [0, 1]"},
        {"x below 0", withFloatAt(good, 13, -0.001f), "outside [0, 1]"},
        {"y above 1", withFloatAt(good, 17, 1.001f), "outside [0, 1]"},
        {"not JSON", text("{nope"), "envelope:"},
        {"version 1", envelope(encodeJSON(state(0.5, 0.5)).value().view(), 1), "envelope version 1"},
        {"a heartbeat", envelope(R"({"transmitTimestampNanoseconds":1})", 2, 3), "a heartbeat envelope"},
        {"payload not a state", envelope(R"({"normalizedX":0.5})"), "cursorState payload:"},
        {"envelope position outside", envelopeOf(state(2, 0.5)), "outside [0, 1]"},
        {"too large for a datagram", std::vector<std::uint8_t>(65'508, '{'), "datagram of 65508 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseCursorDatagram(c.datagram);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().domain(), "CursorDatagram");
        EXPECT_NE(parsed.error().description().find(c.says), std::string::npos) << parsed.error().description();
    }
}

TEST(ArrivalRate, RatesAWindowOfAtLeastOneSecondAndTheWholeRun) {
    ArrivalRate rate;
    // Before the first arrival there is no rate at all, which is not the same as a rate of 0.
    EXPECT_FALSE(rate.lastWindowPerSecond());
    EXPECT_FALSE(rate.meanPerSecond());
    // 60 arrivals 1/60 s apart, then one at 1.0 s closes the first window.
    const std::uint64_t step = 1'000'000'000 / 60;
    // The step is rounded down to 16,666,666 ns, so the last of the 60 arrivals comes 983,333,294
    // ns after the first. That is under a second, and the window is still open.
    for (std::uint64_t i = 0; i < 60; ++i)
        rate.note(5'000'000'000 + i * step);
    EXPECT_FALSE(rate.lastWindowPerSecond());
    rate.note(6'000'000'000);
    ASSERT_TRUE(rate.lastWindowPerSecond());
    // The window that closes counts the 60 arrivals before 6.0 s over 1.0 s. The arrival that
    // closes it belongs to the next window. The mean likewise leaves out the newest arrival: 61 -
    // 1 over 1.0 s.
    EXPECT_NEAR(*rate.lastWindowPerSecond(), 60.0, 1e-9);
    EXPECT_NEAR(*rate.meanPerSecond(), 60.0, 1e-9);

    // The pointer rests for two seconds, then one more arrives: the window
    // that closes held only the arrival at 6.0 s.
    rate.note(8'000'000'000);
    // One arrival over the 2 s from 6.0 s to 8.0 s gives 0.5. A window runs until the next arrival
    // closes it, so a rest makes it longer than a second. The mean now has 62 arrivals, so 61 over
    // the 3 s since the first.
    EXPECT_NEAR(*rate.lastWindowPerSecond(), 0.5, 1e-9);
    EXPECT_NEAR(*rate.meanPerSecond(), 61.0 / 3.0, 1e-9);
}

TEST(ReceiverCursorStats, KeepsTheNewestStateAndReportsItInTheStatistics) {
    ReceiverStats stats;
    nlohmann::json before = nlohmann::json::parse(stats.toJSON());
    EXPECT_TRUE(before.at("pointer").is_null());
    EXPECT_EQ(before.at("cursorDatagramsReceived"), 0);
    // Counts start at 0, but a rate is null until a window has closed.
    EXPECT_TRUE(before.at("cursorDatagramsPerSecond").is_null());

    // The second argument is the arrival time on the receiver's clock. All states in this test
    // share one sender timestamp, so they apply in the order of the calls and none is stale.
    stats.cursor.applyDatagram(*parseCursorDatagram(binary(state(0.25, 0.75))), 100);
    stats.cursor.applyDatagram(
        *parseCursorDatagram(envelopeOf(state(0.5, 0.125, false, CursorOwnershipIntent::hidden))), 200);
    // A stream state with a position that cannot be is not applied.
    stats.cursor.applyStreamState(state(std::nan(""), 0.5), 300);
    // These two counters are public and are raised by whoever refuses the datagram. applyDatagram
    // is not involved, so cursorDatagramsReceived stays at 2 below.
    ++stats.cursor.malformedDatagrams;
    ++stats.cursor.foreignDatagrams;

    nlohmann::json json = nlohmann::json::parse(stats.toJSON());
    EXPECT_EQ(json.at("cursorDatagramsReceived"), 2);
    EXPECT_EQ(json.at("cursorBinaryDatagramsReceived"), 1);
    EXPECT_EQ(json.at("cursorEnvelopeDatagramsReceived"), 1);
    EXPECT_EQ(json.at("malformedCursorDatagrams"), 1);
    EXPECT_EQ(json.at("foreignCursorDatagrams"), 1);
    const nlohmann::json& pointer = json.at("pointer");
    EXPECT_EQ(pointer.at("normalizedX"), 0.5);
    EXPECT_EQ(pointer.at("normalizedY"), 0.125);
    EXPECT_EQ(pointer.at("isVisible"), false);
    EXPECT_EQ(pointer.at("ownershipIntent"), "hidden");
    // Still 200 and not 300: the refused stream state left the whole pointer alone, its arrival
    // time included.
    EXPECT_EQ(pointer.at("arrivalNanoseconds"), 200);
    EXPECT_EQ(pointer.at("source"), "datagram");

    stats.cursor.applyStreamState(state(0.75, 0.25), 400);
    json = nlohmann::json::parse(stats.toJSON());
    EXPECT_EQ(json.at("pointer").at("source"), "stream");
    EXPECT_EQ(json.at("pointer").at("normalizedX"), 0.75);
    // A stream state moves the pointer and changes its source but is not counted as a datagram.
    EXPECT_EQ(json.at("cursorDatagramsReceived"), 2);
}

// Steps: "d<t>:<x>" a datagram, "s<t>:<x>" a stream state, with the sender's
// timestamp t and the position x (exact in a float, as the binary datagram
// carries it); "hello" a new sender.
struct OrderCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the list.
    const char* name;
    std::vector<std::string> steps;
    double expectedX;
    std::string expectedSource;
    // A state that is applied calls onPointer once and a stale one doesn't, so expectedDrawn and
    // expectedStale add up to the number of steps without the hellos.
    int expectedDrawn; // onPointer calls
    std::uint64_t expectedStale;
};

class ReceiverCursorOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReceiverCursorOrder, AppliesPositionsInTheSendersTimeOrder) {
    const OrderCase& c = GetParam();
    ReceiverCursorStats cursor;
    int drawn = 0;
    cursor.onPointer = [&](const ReceiverPointerState&) { ++drawn; };
    std::uint64_t arrival = 1000;
    for (const std::string& step : c.steps) {
        // Arrival times grow with every step, so a state can be stale only by the sender's
        // timestamp and never by when it arrived.
        arrival += 10;
        if (step == "hello") {
            // Forgets the last sender's time, so the next state applies whatever its timestamp. It
            // draws nothing itself: the hello case expects two draws for its two datagrams.
            cursor.beginSender();
            continue;
        }
        const auto colon = step.find(':');
        // For "d110:0.25" the colon is at index 4, so the time is the three characters from index
        // 1, "110", and the position is what follows, "0.25".
        CursorStatePayload s = state(std::stod(step.substr(colon + 1)), 0.5);
        s.timestampNanoseconds = std::stoull(step.substr(1, colon - 1));
        if (step[0] == 'd')
            cursor.applyDatagram(*parseCursorDatagram(binary(s)), arrival);
        else
            cursor.applyStreamState(s, arrival);
    }
    ASSERT_TRUE(cursor.pointer);
    // The exact comparison works because the positions are multiples of 1/8, which a float holds
    // without rounding.
    EXPECT_EQ(cursor.pointer->normalizedX, c.expectedX);
    EXPECT_EQ(cursor.pointer->source, c.expectedSource);
    EXPECT_EQ(drawn, c.expectedDrawn);
    EXPECT_EQ(cursor.staleStates, c.expectedStale);
    // Stale datagrams are counted too: they arrived, even though they didn't move the pointer. In
    // an_old_datagram_after_a_newer_stream_state the one datagram is stale and datagrams() is
    // still 1.
    EXPECT_EQ(cursor.datagrams(),
              static_cast<std::uint64_t>(
                  std::count_if(c.steps.begin(), c.steps.end(), [](const std::string& s) { return s[0] == 'd'; })));
}

// In the first case d120 is the newest state. s100 then arrives with an older time, so the pointer
// stays at 0.375 with source "datagram", three states are drawn and one is stale. With equal
// times, as in d100 and s100, the later arrival wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverCursorOrder,
    ::testing::Values(
        // The picture's state was taken at t=100 and arrives after the datagrams of 110 and 120.
        OrderCase{"a_picture_state_behind_newer_datagrams_does_not_move_back",
                  {"d100:0.125", "d110:0.25", "d120:0.375", "s100:0.125"},
                  0.375,
                  "datagram",
                  3,
                  1},
        OrderCase{
            "in_order_paths_mix_freely", {"d100:0.125", "s110:0.25", "d120:0.375", "s130:0.5"}, 0.5, "stream", 4, 0},
        OrderCase{"an_old_datagram_after_a_newer_stream_state", {"s200:0.625", "d150:0.25"}, 0.625, "stream", 1, 1},
        OrderCase{"equal_times_apply_in_arrival_order", {"d100:0.125", "s100:0.75"}, 0.75, "stream", 2, 0},
        // A new sender's clock may be far behind the old one.
        OrderCase{"a_hello_starts_the_order_again", {"d9000:0.125", "hello", "d5:0.875"}, 0.875, "datagram", 2, 0},
        OrderCase{"without_a_hello_an_earlier_clock_is_stale", {"d9000:0.125", "d5:0.875"}, 0.125, "datagram", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace pravex::receiver
