/*
 * Four threads log at once under an active capture, whose lines are then counted and matched by
 * stream.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pravex {
namespace {

TEST(Log, CaptureKeepsWholeLinesPerStream) {
    log::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                log::linef("[Test] thread {} line {}", t, i);
        });
    }
    // Counting has to wait for the joins; until then some of the 4 * 50 = 200 lines may be
    // unwritten.
    for (auto& t : threads)
        t.join();
    log::errorLine("[Bridge] on stderr");
    EXPECT_EQ(capture.count("[Test] thread "), 200u);
    EXPECT_EQ(capture.lines(log::Stream::err), std::vector<std::string>{"[Bridge] on stderr"});
    EXPECT_TRUE(capture.contains("[Test] thread 3 line 49"));
}

} // namespace
} // namespace pravex
