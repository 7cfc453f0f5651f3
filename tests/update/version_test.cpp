/*
 * Pins what counts as a version and how two versions compare, as the signs of a three-way
 * comparison.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace pravex::update {
namespace {

TEST(Version, ParsesDottedNumbersAndRefusesAnythingElse) {
    // Leading zeros are fine; the limits are eight parts and nine digits a part.
    for (const char* good : {"0", "1.2", "1.2.3", "10.0.1", "000.1", "1.2.3.4.5.6.7.8", "999999999"}) {
        EXPECT_TRUE(Version::parse(good)) << good;
    }
    // A ninth part, a tenth digit and a full-width digit are refused as well.
    for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.2-beta", "v1.2", " 1.2", "1.2 ", "+1", "-1",
                            "1.2.3.4.5.6.7.8.9", "1000000000", "1,2", "１.2"}) {
        EXPECT_FALSE(Version::parse(bad)) << bad;
    }
}

TEST(Version, ComparesPartByPartAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected; // sign of a <=> b
    };
    // Missing parts count as zero, so 1.2 equals 1.2.0, and 1.10 beats 1.9 because 10 > 9.
    const Case cases[] = {
        {"1.10", "1.9", 1},     {"1.2", "1.2.0", 0}, {"1.2.0.0", "1.2", 0}, {"2", "1.99.99", 1},
        {"0.1.0", "0.1.1", -1}, {"01.2", "1.2", 0},  {"1.0.1", "1", 1},     {"0.9", "1", -1},
    };
    for (const auto& c : cases) {
        auto a = *Version::parse(c.a), b = *Version::parse(c.b);
        auto order = a <=> b;
        int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
    }
}

} // namespace
} // namespace pravex::update
