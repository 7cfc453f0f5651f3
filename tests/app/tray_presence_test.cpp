// The tray followed over time: a panel that starts after the application,
// goes and comes back, and the check the application makes as its window
// closes.

#include "app/qt/tray_presence.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace pravex {
namespace {

TEST(TrayPresence, FollowsAPanelThatComesLaterAndGoes) {
    ManualMainQueue queue;
    bool panel = false;
    std::vector<bool> told;
    TrayPresence presence(queue, [&] { return panel; });
    presence.onChange = [&](bool available) { told.push_back(available); };
    presence.start();
    EXPECT_EQ(told, std::vector<bool>{false}) << "the start says how it is";

    panel = true; // the panel starts after the application
    queue.advance(TrayPresence::kCheckInterval - 1ms);
    EXPECT_EQ(told.size(), 1u);
    queue.advance(1ms);
    EXPECT_EQ(told, (std::vector<bool>{false, true}));
    EXPECT_TRUE(presence.available());

    queue.advance(TrayPresence::kCheckInterval * 3);
    EXPECT_EQ(told.size(), 2u) << "only changes are told";

    panel = false;
    queue.advance(TrayPresence::kCheckInterval);
    EXPECT_EQ(told, (std::vector<bool>{false, true, false}));
}

// Closing the window asks at once rather than trusting an answer up to an
// interval old.
TEST(TrayPresence, ACheckAnswersAtOnce) {
    ManualMainQueue queue;
    bool panel = false;
    int changes = 0;
    TrayPresence presence(queue, [&] { return panel; });
    presence.onChange = [&](bool) { ++changes; };
    presence.start();
    panel = true;
    EXPECT_TRUE(presence.check());
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(presence.check());
    EXPECT_EQ(changes, 2);
}

TEST(TrayPresence, StopsAskingWhenItGoes) {
    ManualMainQueue queue;
    int asked = 0;
    {
        TrayPresence presence(queue, [&] {
            ++asked;
            return false;
        });
        presence.start();
        queue.advance(TrayPresence::kCheckInterval);
        EXPECT_EQ(asked, 2);
    }
    queue.advance(TrayPresence::kCheckInterval * 4);
    EXPECT_EQ(asked, 2);
}

} // namespace
} // namespace pravex
