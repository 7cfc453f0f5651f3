/*
 * Replays lists of cursor replies and change notifications into CursorSerialOrder and checks which
 * serial it ends up holding. Each table row runs against a fresh object, so its result depends on
 * its own arrivals alone. The request sequence decides which cursor is newer, whatever the order
 * of arrival; at equal sequence a notification beats a reply. A separate test covers reset.
 */
#include "cursor/x11/cursor_serial_order.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pravex::x11 {
namespace {

struct Note {
    // Picks the call in the test loop: noteReply when true, noteNotification when false.
    bool isReply;
    std::uint64_t serial;
    std::uint32_t sequence;
};
Note reply(std::uint64_t serial, std::uint32_t sequence) { return {true, serial, sequence}; }
Note notification(std::uint64_t serial, std::uint32_t sequence) { return {false, serial, sequence}; }

struct OrderCase {
    const char* name;
    std::vector<Note> arrivals; // in the order the connection hands them over
    std::optional<std::uint64_t> expected;
};

class CursorSerialOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CursorSerialOrderTest, KeepsTheNewestCursorByRequestSequence) {
    const OrderCase& c = GetParam();
    CursorSerialOrder order;
    for (const Note& note : c.arrivals) {
        if (note.isReply)
            order.noteReply(note.serial, note.sequence);
        else
            order.noteNotification(note.serial, note.sequence);
    }
    EXPECT_EQ(order.serial(), c.expected);
}

// Sequences are compared across their wrap: 0 comes one step after 0xffffffff, so notification 6
// wins there although its sequence is the smaller number. The names become part of the test names,
// so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorSerialOrderTest,
    ::testing::Values(
        OrderCase{"nothing_seen", {}, std::nullopt},
        // The cursor changed after the server answered the read; the change
        // is polled only once the read has been taken.
        OrderCase{"a_change_after_the_read_is_not_overwritten_by_it", {notification(6, 100), reply(5, 100)}, 6},
        OrderCase{"a_change_after_the_read_polled_later", {reply(5, 100), notification(6, 100)}, 6},
        OrderCase{"a_change_before_the_read_is_older_than_it", {notification(4, 99), reply(5, 100)}, 5},
        OrderCase{"a_change_before_the_read_polled_after_it", {reply(5, 100), notification(4, 99)}, 5},
        OrderCase{"changes_of_one_sequence_keep_their_order", {notification(6, 100), notification(7, 100)}, 7},
        OrderCase{"a_later_read_wins_over_earlier_changes", {notification(6, 100), reply(8, 101)}, 8},
        OrderCase{"sequences_compare_across_their_wrap", {reply(5, 0xffffffffu), notification(6, 0)}, 6},
        OrderCase{"a_read_after_the_wrap_is_newer", {notification(6, 0xfffffffeu), reply(8, 1)}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CursorSerialOrder, ResetForgetsTheSerialAndItsSequence) {
    CursorSerialOrder order;
    order.noteReply(5, 1000);
    order.reset();
    EXPECT_EQ(order.serial(), std::nullopt);
    // A new connection starts counting again.
    order.noteReply(9, 3);
    // Sequence 3 is far below the 1000 noted before the reset; had that one been kept, this reply
    // would count as older and 9 would be dropped.
    EXPECT_EQ(order.serial(), std::optional<std::uint64_t>(9));
}

} // namespace
} // namespace pravex::x11
