/*
 * Checks the receiver's latency sampling, its statistics file and its PNG output. The two writers
 * are tested by round trip: a file goes to the test's temporary directory and is read back with
 * nlohmann/json or libpng rather than with the receiver's own code. Both must also report failure
 * through their result, for an unwritable path or an inconsistent image.
 */
#include "statistics/receiver_stats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <png.h>

#include "decoding/png_writer.hpp"

namespace pravex::receiver {
namespace {

TEST(LatencySamples, NearestRankPercentiles) {
    LatencySamples samples;
    EXPECT_FALSE(samples.percentile(50));
    // Added in descending order, so the percentiles cannot rely on insertion order. With 100
    // values, the 95th percentile is rank 95, which is the value 95.
    for (int i = 100; i >= 1; --i)
        samples.add(i);
    EXPECT_EQ(samples.percentile(50), 50.0);
    EXPECT_EQ(samples.percentile(95), 95.0);
    EXPECT_EQ(samples.percentile(100), 100.0);
    EXPECT_EQ(samples.percentile(0), 1.0);
    // The sum 5050 divided by 100.
    EXPECT_EQ(samples.mean(), 50.5);
}

TEST(LatencySamples, StaysWithinItsCapacityYetKeepsExactExtremes) {
    LatencySamples samples(1000);
    for (int i = 0; i < 100'000; ++i)
        samples.add(i % 100);
    // One value among 100,001 may well be missing from a sample of 1000, so the minimum has to be
    // tracked apart from it.
    samples.add(-3);
    samples.add(std::numeric_limits<double>::quiet_NaN());
    // The 100,000 values and the -3 count; NaN is ignored.
    EXPECT_EQ(samples.count(), 100'001u);
    EXPECT_EQ(samples.minimum(), -3.0);
    EXPECT_EQ(samples.maximum(), 99.0);
    // A uniform sample of 0..99 puts the median near 50.
    EXPECT_NEAR(*samples.percentile(50), 50.0, 10.0);
}

TEST(ReceiverStats, WritesEveryFieldScriptsReadAndReplacesAtomically) {
    ReceiverStats stats;
    stats.connections = 2;
    stats.framesReceived = 3;
    stats.firstFrameWidth = 3024;
    stats.firstFrameHeight = 1964;
    stats.firstFrameIsKeyFrame = true;
    stats.noteSenderName("Laptop");
    stats.noteSenderName("Laptop");
    // The byte 0xff is not valid UTF-8, on which nlohmann's dump() throws by default; the file
    // must still be written.
    stats.noteSenderName(std::string("Bad\xff", 4));
    stats.captureToArrivalMilliseconds.add(4.0);

    std::string path = ::testing::TempDir() + "/receiver_stats_test.json";
    ASSERT_TRUE(writeStatsFile(stats, path).ok());
    std::ifstream in(path);
    auto json = nlohmann::json::parse(in);
    for (const char* key :
         {"connections",          "hellosReceived",         "heartbeatsReceived",     "heartbeatsAnswered",
          "framesReceived",       "keyFramesReceived",      "bytesReceived",          "malformedRecords",
          "unsupportedVersions",  "firstFrameWidth",        "firstFrameHeight",       "lastFrameWidth",
          "lastFrameHeight",      "firstFrameIsKeyFrame",   "decodedFrames",          "decodeFailures",
          "keyFrameRequestsSent", "latencyP50Milliseconds", "latencyP95Milliseconds", "senderNames"}) {
        // A null value passes as well: scripts can rely on the key, not on a number behind it.
        EXPECT_TRUE(json.contains(key)) << key;
    }
    EXPECT_EQ(json["connections"], 2);
    EXPECT_EQ(json["firstFrameWidth"], 3024);
    // Never set, so it is written as null rather than as a size of 0.
    EXPECT_TRUE(json["lastFrameWidth"].is_null());
    EXPECT_EQ(json["latencyP50Milliseconds"], 4.0);
    // The repeated name is stored once. Only the first entry's text is checked.
    ASSERT_EQ(json["senderNames"].size(), 2u);
    EXPECT_EQ(json["senderNames"][0], "Laptop");

    stats.framesReceived = 4;
    ASSERT_TRUE(writeStatsFile(stats, path).ok());
    std::ifstream again(path);
    EXPECT_EQ(nlohmann::json::parse(again)["framesReceived"], 4);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(std::ifstream(path + ".tmp").good());
    std::remove(path.c_str());

    EXPECT_FALSE(writeStatsFile(stats, "/nonexistent-dir/stats.json").ok());
}

TEST(PNGWriter, WritesAReadablePictureAndRefusesInconsistentImages) {
    std::string path = ::testing::TempDir() + "/receiver_png_test.png";
    RgbImage image{3, 2, {}};
    // 3 * 2 pixels with 3 bytes each make 18 bytes; the largest value, 17 * 13 = 221, fits in a
    // byte.
    for (int i = 0; i < 18; ++i)
        image.pixels.push_back(static_cast<std::uint8_t>(i * 13));
    ASSERT_TRUE(writePNG(image, path).ok());
    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&read, path.c_str()));
    EXPECT_EQ(read.width, 3u);
    EXPECT_EQ(read.height, 2u);
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it.
    read.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(read));
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(pixels, image.pixels);
    std::remove(path.c_str());

    // One byte short of the 18 that 3 x 2 needs.
    RgbImage tooShort{3, 2, std::vector<std::uint8_t>(17)};
    EXPECT_FALSE(writePNG(tooShort, path).ok());
    // The buffer matches the size here, 0 bytes for 0 x 0, yet an empty picture is refused.
    RgbImage empty{0, 0, {}};
    EXPECT_FALSE(writePNG(empty, path).ok());
}

} // namespace
} // namespace pravex::receiver
