#include "transport/outbound_frame_queue.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pravex {
namespace {

// Frames are written as tokens: C control, U cursor, P cursor with the
// pointer's picture, K key video, V non-key video, followed by an id ("C1",
// "V12"); the id travels as the data.
OutboundFrame frameFromToken(const std::string& token) {
    OutboundFrame f;
    f.data = Bytes::copyOf(token);
    switch (token.at(0)) {
    case 'C':
        f.kind = OutboundFrameKind::control;
        break;
    case 'U':
        f.kind = OutboundFrameKind::cursor;
        break;
    case 'P':
        f.kind = OutboundFrameKind::cursor;
        f.carriesCursorPicture = true;
        break;
    case 'K':
        f.kind = OutboundFrameKind::video;
        f.isKeyFrame = true;
        break;
    case 'V':
        f.kind = OutboundFrameKind::video;
        break;
    default:
        ADD_FAILURE() << "bad token " << token;
    }
    return f;
}

std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

std::string contents(const OutboundFrameQueue& queue) {
    std::string out;
    for (const auto& f : queue.frames())
        out += (out.empty() ? "" : " ") + f.data.str();
    return out;
}

struct EnqueueCase {
    const char* name;
    const char* arrivals;      // enqueued in order into an empty queue
    const char* expectedQueue; // oldest first
    int expectedVideoLost;     // summed over all arrivals
    int expectedCursorRefused; // summed over all arrivals
    bool expectedAwaitingKeyFrame;
};

class OutboundFrameQueueEnqueue : public ::testing::TestWithParam<EnqueueCase> {};

TEST_P(OutboundFrameQueueEnqueue, KeepsTheRecordsTheDropPolicyKeeps) {
    const EnqueueCase& c = GetParam();
    OutboundFrameQueue queue;
    int lost = 0;
    int refused = 0;
    for (const auto& token : split(c.arrivals)) {
        auto outcome = queue.enqueue(frameFromToken(token));
        lost += outcome.videoFramesLost;
        refused += outcome.cursorRefused ? 1 : 0;
        EXPECT_LE(queue.size(), OutboundFrameQueue::kCapacity) << "after " << token;
    }
    EXPECT_EQ(contents(queue), c.expectedQueue);
    EXPECT_EQ(lost, c.expectedVideoLost);
    EXPECT_EQ(refused, c.expectedCursorRefused);
    EXPECT_EQ(queue.awaitingKeyFrameAfterDrop(), c.expectedAwaitingKeyFrame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundFrameQueueEnqueue,
    ::testing::Values(EnqueueCase{"cursor_states_coalesce_to_the_latest_at_the_tail",
                                  "C1 U1 V1 U2 U3 C2 U4 U5 U6 U7 U8 U9 U10", "C1 V1 C2 U10", 0, 0, false},
                      EnqueueCase{"ninth_non_key_video_evicts_the_oldest_and_is_appended", "V1 V2 V3 V4 V5 V6 V7 V8 V9",
                                  "V2 V3 V4 V5 V6 V7 V8 V9", 1, 0, true},
                      EnqueueCase{"non_key_video_after_a_loss_is_refused", "V1 V2 V3 V4 V5 V6 V7 V8 V9 V10",
                                  "V2 V3 V4 V5 V6 V7 V8 V9", 2, 0, true},
                      EnqueueCase{"key_frame_into_a_full_queue_evicts_a_non_key_frame_and_sets_the_flag_again",
                                  "V1 V2 V3 V4 V5 V6 V7 V8 V9 V10 K11", "V3 V4 V5 V6 V7 V8 V9 K11", 3, 0, true},
                      EnqueueCase{"control_into_a_full_video_queue_evicts_the_oldest_non_key_frame",
                                  "V1 V2 V3 V4 V5 V6 V7 V8 V9 C1", "V3 V4 V5 V6 V7 V8 V9 C1", 2, 0, true},
                      EnqueueCase{"control_into_eight_key_frames_evicts_the_oldest_video", "K1 K2 K3 K4 K5 K6 K7 K8 C1",
                                  "K2 K3 K4 K5 K6 K7 K8 C1", 1, 0, true},
                      EnqueueCase{"cursor_into_eight_control_records_is_refused", "C1 C2 C3 C4 C5 C6 C7 C8 U1",
                                  "C1 C2 C3 C4 C5 C6 C7 C8", 0, 1, false},
                      EnqueueCase{"cursor_into_eight_video_records_is_refused", "V1 V2 V3 V4 V5 V6 V7 V8 U1",
                                  "V1 V2 V3 V4 V5 V6 V7 V8", 0, 1, false},
                      EnqueueCase{"video_into_eight_control_records_is_lost_and_sets_the_flag",
                                  "C1 C2 C3 C4 C5 C6 C7 C8 K1", "C1 C2 C3 C4 C5 C6 C7 C8", 1, 0, true},
                      EnqueueCase{"control_into_eight_control_records_evicts_the_oldest_control",
                                  "C1 C2 C3 C4 C5 C6 C7 C8 C9", "C2 C3 C4 C5 C6 C7 C8 C9", 0, 0, false},
                      EnqueueCase{"control_victims_in_order_cursor_non_key_video_any_video_control",
                                  "K1 V1 U1 C1 C2 C3 C4 C5 C6 C7 C8 C9", "C2 C3 C4 C5 C6 C7 C8 C9", 2, 0, true},
                      EnqueueCase{"video_victims_in_order_cursor_then_non_key_video", "K1 K2 V1 U1 C1 C2 C3 C4 V2 V3",
                                  "K1 K2 C1 C2 C3 C4 V2 V3", 1, 0, true},
                      EnqueueCase{"video_into_key_frames_and_control_evicts_the_oldest_key_frame",
                                  "C1 K1 C2 K2 C3 K3 C4 K4 K5", "C1 C2 K2 C3 K3 C4 K4 K5", 1, 0, true},
                      EnqueueCase{"cursor_with_a_cursor_queued_needs_no_room", "C1 C2 C3 C4 C5 C6 C7 U1 U2",
                                  "C1 C2 C3 C4 C5 C6 C7 U2", 0, 0, false},
                      EnqueueCase{"control_evicts_the_cursor_and_the_next_cursor_finds_no_room",
                                  "C1 C2 C3 C4 C5 C6 C7 U1 C8 U2", "C1 C2 C3 C4 C5 C6 C7 C8", 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboundFrameQueue, SpecifiedVideoSequenceReportsEachLossOnTheCallThatCausedIt) {
    OutboundFrameQueue queue;
    for (int i = 1; i <= 8; ++i)
        ASSERT_EQ(queue.enqueue(frameFromToken("V" + std::to_string(i))).videoFramesLost, 0);

    auto ninth = queue.enqueue(frameFromToken("V9"));
    EXPECT_TRUE(ninth.appended);
    EXPECT_EQ(ninth.videoFramesLost, 1);
    EXPECT_TRUE(queue.awaitingKeyFrameAfterDrop());

    auto tenth = queue.enqueue(frameFromToken("V10"));
    EXPECT_FALSE(tenth.appended);
    EXPECT_EQ(tenth.videoFramesLost, 1);

    auto key = queue.enqueue(frameFromToken("K11"));
    EXPECT_TRUE(key.appended);
    EXPECT_EQ(key.videoFramesLost, 1);
    EXPECT_TRUE(queue.awaitingKeyFrameAfterDrop());

    // Once sends have made room, a key frame is taken without a loss and ends the wait.
    queue.takeNext();
    queue.takeNext();
    auto refused = queue.enqueue(frameFromToken("V12"));
    EXPECT_FALSE(refused.appended);
    auto nextKey = queue.enqueue(frameFromToken("K13"));
    EXPECT_TRUE(nextKey.appended);
    EXPECT_EQ(nextKey.videoFramesLost, 0);
    EXPECT_FALSE(queue.awaitingKeyFrameAfterDrop());
    EXPECT_TRUE(queue.enqueue(frameFromToken("V14")).appended);
}

TEST(OutboundFrameQueue, TakesControlThenCursorThenVideoOldestFirst) {
    OutboundFrameQueue queue;
    for (const auto& token : split("V1 U1 K2 C1 V3 C2"))
        queue.enqueue(frameFromToken(token));
    std::string order;
    while (auto next = queue.takeNext())
        order += (order.empty() ? "" : " ") + next->data.str();
    EXPECT_EQ(order, "C1 C2 U1 V1 K2 V3");
    EXPECT_TRUE(queue.empty());
}

struct PictureLossCase {
    const char* name;
    const char* arrivals;
    const char* expectedQueue;
    int expectedPicturesLost; // summed over all arrivals
};

class OutboundFrameQueuePictureLoss : public ::testing::TestWithParam<PictureLossCase> {};

// The picture goes to the receiver only once; a record that carried one and
// is not sent must be reported so that the picture can go again.
TEST_P(OutboundFrameQueuePictureLoss, ReportsEachPictureThatWillNotBeSent) {
    const PictureLossCase& c = GetParam();
    OutboundFrameQueue queue;
    int lost = 0;
    for (const auto& token : split(c.arrivals))
        lost += queue.enqueue(frameFromToken(token)).cursorPicturesLost;
    EXPECT_EQ(contents(queue), c.expectedQueue);
    EXPECT_EQ(lost, c.expectedPicturesLost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundFrameQueuePictureLoss,
    ::testing::Values(PictureLossCase{"a_state_without_a_picture_replaces_one_with_a_picture", "C1 P1 U1", "C1 U1", 1},
                      PictureLossCase{"a_newer_picture_replaces_an_older_one_without_a_loss", "P1 P2", "P2", 0},
                      PictureLossCase{"replacing_states_without_pictures_loses_no_picture", "U1 U2 P1", "P1", 0},
                      PictureLossCase{"control_evicts_the_queued_picture", "C1 C2 C3 C4 C5 C6 C7 P1 C8",
                                      "C1 C2 C3 C4 C5 C6 C7 C8", 1},
                      PictureLossCase{"video_evicts_the_queued_picture", "K1 V1 V2 V3 V4 V5 V6 P1 V7",
                                      "K1 V1 V2 V3 V4 V5 V6 V7", 1},
                      PictureLossCase{"a_picture_into_a_full_queue_is_refused", "C1 C2 C3 C4 C5 C6 C7 C8 P1",
                                      "C1 C2 C3 C4 C5 C6 C7 C8", 1},
                      PictureLossCase{"a_refused_state_without_a_picture_loses_none", "C1 C2 C3 C4 C5 C6 C7 C8 U1",
                                      "C1 C2 C3 C4 C5 C6 C7 C8", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Asked to discard its video (the stream starts over at a lower rate), the
// queue keeps control and cursor records and takes only a key frame next;
// with no video queued nothing changes.
TEST(OutboundFrameQueue, DiscardingVideoKeepsTheRestAndWaitsForAKeyFrame) {
    OutboundFrameQueue queue;
    for (const auto& token : split("C1 V1 K2 V3 U1"))
        queue.enqueue(frameFromToken(token));
    EXPECT_EQ(queue.discardVideo(), 3);
    EXPECT_EQ(contents(queue), "C1 U1");
    EXPECT_TRUE(queue.awaitingKeyFrameAfterDrop());
    EXPECT_EQ(queue.enqueue(frameFromToken("V4")).videoFramesLost, 1);
    EXPECT_TRUE(queue.enqueue(frameFromToken("K5")).appended);
    EXPECT_FALSE(queue.awaitingKeyFrameAfterDrop());

    OutboundFrameQueue noVideo;
    noVideo.enqueue(frameFromToken("C1"));
    EXPECT_EQ(noVideo.discardVideo(), 0);
    EXPECT_FALSE(noVideo.awaitingKeyFrameAfterDrop());
    EXPECT_TRUE(noVideo.enqueue(frameFromToken("V1")).appended);
}

TEST(OutboundFrameQueue, ClearSaysHowManyPicturesItThrewAway) {
    OutboundFrameQueue queue;
    for (const auto& token : split("C1 P1 V1"))
        queue.enqueue(frameFromToken(token));
    EXPECT_EQ(queue.clear(), 1);
    for (const auto& token : split("C1 U1 V1"))
        queue.enqueue(frameFromToken(token));
    EXPECT_EQ(queue.clear(), 0);
}

TEST(OutboundFrameQueue, ClearForgetsTheKeyFrameWait) {
    OutboundFrameQueue queue;
    for (const auto& token : split("C1 C2 C3 C4 C5 C6 C7 C8 V1"))
        queue.enqueue(frameFromToken(token));
    ASSERT_TRUE(queue.awaitingKeyFrameAfterDrop());
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.awaitingKeyFrameAfterDrop());
    EXPECT_TRUE(queue.enqueue(frameFromToken("V2")).appended);
}

} // namespace
} // namespace pravex
