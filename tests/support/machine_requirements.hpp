#pragma once
// Tests that need something of the machine (a private X server, IPv6
// loopback, an HEVC encoder and decoder) skip where it is missing, so that they run on any developer's
// machine. A run that must not pass without them (CI, scripts/test) sets
// the matching variable to 1, and there the same tests fail instead:
//
//   PRAVEX_REQUIRE_XSERVER=1   a private X server (scripts/xserver) starts
//   PRAVEX_REQUIRE_IPV6=1      the loopback interface has ::1
//   PRAVEX_REQUIRE_HEVC=1      FFmpeg has an HEVC encoder and decoder
//   PRAVEX_REQUIRE_GNOME=1     a private headless GNOME session starts
//                              (support/private_gnome_session.hpp)

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace pravex::testing {

// True when the environment variable `name` is "1".
inline bool requiredByThisRun(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

} // namespace pravex::testing

// Ends the current test (in SetUp or a test body) because the machine lacks
// something: a skip, or a failure when `variable` is set to 1.
#define PRAVEX_SKIP_UNLESS_REQUIRED(variable, message)                                                                 \
    do {                                                                                                               \
        if (::pravex::testing::requiredByThisRun(variable)) {                                                          \
            FAIL() << message << " (required here: " << variable << "=1)";                                             \
        } else {                                                                                                       \
            GTEST_SKIP() << message;                                                                                   \
        }                                                                                                              \
    } while (0)
