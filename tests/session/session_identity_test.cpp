// The one question every delayed step of a session asks: is the session I
// was made for still the current one?

#include <gtest/gtest.h>

#include <memory>

#include "base/main_queue.hpp"
#include "session/session_identity.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

// Checks the token that a delayed step carries to learn whether its session is still the current
// one. The sequence hands out identities and makes the earlier ones stale when the next session
// begins. An identity can also outlive its sequence and then simply answers no.
TEST(SessionIdentity, AStepMadeForAnEndedSessionIsRefused) {
    ManualMainQueue queue;
    SessionSequence sessions;
    int ranFor[2] = {0, 0};
    // The identity is captured by value when the step is scheduled. Asking the sequence when the
    // step runs would always find the newest session.
    queue.asyncAfter(1s, [session = sessions.current(), &ranFor] {
        if (session.isCurrent()) ++ranFor[0];
    });
    sessions.beginNext();
    queue.asyncAfter(1s, [session = sessions.current(), &ranFor] {
        if (session.isCurrent()) ++ranFor[1];
    });
    queue.advance(1s);
    EXPECT_EQ(ranFor[0], 0);
    EXPECT_EQ(ranFor[1], 1);
}

TEST(SessionIdentity, IsCurrentUntilTheNextSessionBegins) {
    SessionSequence sessions;
    const SessionIdentity first = sessions.current();
    EXPECT_TRUE(first.isCurrent());
    EXPECT_TRUE(sessions.current().isCurrent());
    EXPECT_EQ(first.number(), sessions.current().number());
    sessions.beginNext();
    EXPECT_FALSE(first.isCurrent());
    EXPECT_TRUE(sessions.current().isCurrent());
}

TEST(SessionIdentity, NothingIsCurrentOnceTheSequenceIsGone) {
    auto sessions = std::make_unique<SessionSequence>();
    const SessionIdentity identity = sessions->current();
    sessions.reset();
    EXPECT_FALSE(identity.isCurrent());
    // An identity that came from no sequence is never current.
    EXPECT_FALSE(SessionIdentity().isCurrent());
}

} // namespace
} // namespace pravex::testing
