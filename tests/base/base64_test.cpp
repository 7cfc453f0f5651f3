/*
 * Checks the codec in both directions: known pairs must encode and decode exactly, and near-miss
 * inputs must decode to no value.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace pravex {
namespace {

TEST(Base64, RoundTripsStandardVectors) {
    struct Case {
        std::string plain, encoded;
    };
    for (const auto& c : std::vector<Case>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(base64::encode(Bytes::copyOf(c.plain).span()), c.encoded);
        auto decoded = base64::decode(c.encoded);
        ASSERT_TRUE(decoded.has_value()) << c.encoded;
        EXPECT_EQ(decoded->str(), c.plain);
    }
}

TEST(Base64, RejectsAnythingButStrictPaddedOriginalAlphabet) {
    // Zh== has valid length and padding, but h is 33 (100001), and its low four bits, unused here,
    // must be zero.
    for (std::string bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "-_8=", "Zm9v====", "Z===", "Zm9vYmFy!", "Zh=="}) {
        EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
    }
}

} // namespace
} // namespace pravex
