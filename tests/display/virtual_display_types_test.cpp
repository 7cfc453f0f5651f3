/*
 * Pins down the value types for display presets and modes: the order and content of the preset
 * catalogues, the lookup of a preset by its identifier, and the texts, equality and hashes derived
 * from the fields. The catalogues are checked against literal lists and against one another. The
 * lookup and text tests are table-driven: a row struct, a fixture that carries it, one test body
 * and a list of rows, so a new case is just another row. No service, bridge or display is
 * involved.
 */
#include "display/virtual_display_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace pravex {
namespace {

using ScaleMode = VirtualDisplayPreset::ScaleMode;

// The vectors are compared element by element, so a reordering fails as well as a changed entry.
// 3840x2160 appears in both scale modes, with non-HiDPI first.
TEST(VirtualDisplayPreset, StandardPresetsInCatalogueOrder) {
    const std::vector<VirtualDisplayPreset> expected{
        {6016, 3384, ScaleMode::retina2x}, {5120, 2880, ScaleMode::retina2x}, {4096, 2304, ScaleMode::nonHiDPI},
        {3840, 2160, ScaleMode::nonHiDPI}, {3840, 2160, ScaleMode::retina2x}, {3008, 1692, ScaleMode::retina2x},
        {2560, 1440, ScaleMode::nonHiDPI}, {1920, 1080, ScaleMode::nonHiDPI},
    };
    EXPECT_EQ(VirtualDisplayPreset::standardPresets(), expected);
    // The default is one of the standard presets, though not the first of them.
    EXPECT_EQ(VirtualDisplayPreset::defaultPreset().id(), "3840x2160-nonHiDPI");
}

TEST(VirtualDisplayPreset, AllPresetsStartWithStandardAndHoldEverySizeOnce) {
    const auto& all = VirtualDisplayPreset::allPresets();
    const auto& standard = VirtualDisplayPreset::standardPresets();
    // This has to stop the test on failure: std::equal below reads as many elements from the full
    // list as the standard one has, and would run past the end of a shorter list.
    ASSERT_EQ(all.size(), 96u);
    EXPECT_TRUE(std::equal(standard.begin(), standard.end(), all.begin()));

    // Two sets catch duplicates in two ways: one by the identifier text, the other by the type's
    // own hash and equality. A repeated preset would leave either below 96.
    std::set<std::string> ids;
    std::unordered_set<VirtualDisplayPreset> hashed;
    for (const auto& preset : all) {
        ids.insert(preset.id());
        hashed.insert(preset);
    }
    EXPECT_EQ(ids.size(), 96u);
    EXPECT_EQ(hashed.size(), 96u);

    // Every advanced preset is somewhere in the full list.
    const auto& advanced = VirtualDisplayPreset::advancedPresets();
    EXPECT_EQ(advanced.size(), 96u);
    // Equal counts alone would not notice a preset that is missing from the full list, so
    // membership is looked up one by one.
    for (const auto& preset : advanced) {
        EXPECT_NE(std::find(all.begin(), all.end(), preset), all.end()) << preset.id();
    }
}

TEST(VirtualDisplayPreset, AdvancedPresetsLargestFirstNonHiDPIBeforeRetina) {
    const auto& advanced = VirtualDisplayPreset::advancedPresets();
    EXPECT_EQ(advanced.front(), (VirtualDisplayPreset{7680, 4320, ScaleMode::nonHiDPI}));
    EXPECT_EQ(advanced[1], (VirtualDisplayPreset{7680, 4320, ScaleMode::retina2x}));
    EXPECT_EQ(advanced.back(), (VirtualDisplayPreset{1280, 720, ScaleMode::retina2x}));
    // Comparing neighbours is enough to prove the order of the whole list. The keys are pixel
    // area, then width, then scale mode.
    for (std::size_t i = 1; i < advanced.size(); ++i) {
        const auto& a = advanced[i - 1];
        const auto& b = advanced[i];
        // The area comes from pixels and not from the logical size, so both scale modes of a size
        // tie here: 7680 x 4320 gives 33177600 for either.
        const auto areaA = a.pixelWidth * a.pixelHeight;
        const auto areaB = b.pixelWidth * b.pixelHeight;
        ASSERT_GE(areaA, areaB) << a.id() << " before " << b.id();
        if (areaA == areaB) {
            ASSERT_GE(a.pixelWidth, b.pixelWidth) << a.id() << " before " << b.id();
        }
        // For two neighbours of the same size the first must be the non-HiDPI one; a retina preset
        // ahead of its twin fails here.
        if (a.pixelWidth == b.pixelWidth && a.pixelHeight == b.pixelHeight) {
            ASSERT_EQ(a.scaleMode, ScaleMode::nonHiDPI) << a.id() << " before " << b.id();
        }
    }
}

struct PresetForIDCase {
    std::string text;
    // None for a text that must not be resolved to any preset.
    std::optional<VirtualDisplayPreset> expected;
};

class PresetForID : public ::testing::TestWithParam<PresetForIDCase> {};

TEST_P(PresetForID, FindsPresetOrNone) {
    const auto& c = GetParam();
    EXPECT_EQ(VirtualDisplayPreset::preset(c.text), c.expected) << c.text;
}

// With a scale suffix the match is exact; without one the size decides. 6016x3384 finds a
// non-HiDPI preset although the standard list has that size in retina2x alone, so the lookup goes
// beyond the standard list. A doubled x is tolerated, but a third number is not. Well-formed sizes
// outside the catalogue, unknown suffixes and a width too large for std::int64_t give none.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, PresetForID,
    ::testing::Values(PresetForIDCase{"3840x2160-retina2x", VirtualDisplayPreset{3840, 2160, ScaleMode::retina2x}},
                      PresetForIDCase{"3840x2160-nonHiDPI", VirtualDisplayPreset{3840, 2160, ScaleMode::nonHiDPI}},
                      // Older identifiers hold only the size and prefer the non-HiDPI preset.
                      PresetForIDCase{"3840x2160", VirtualDisplayPreset{3840, 2160, ScaleMode::nonHiDPI}},
                      PresetForIDCase{"6016x3384", VirtualDisplayPreset{6016, 3384, ScaleMode::nonHiDPI}},
                      PresetForIDCase{"3840xx2160", VirtualDisplayPreset{3840, 2160, ScaleMode::nonHiDPI}},
                      PresetForIDCase{"3840x2160-hidpi", std::nullopt}, PresetForIDCase{"3840", std::nullopt},
                      PresetForIDCase{"x2160", std::nullopt}, PresetForIDCase{"abcxdef", std::nullopt},
                      PresetForIDCase{"1000x1000", std::nullopt}, PresetForIDCase{"3840x2160x1", std::nullopt},
                      PresetForIDCase{"", std::nullopt}, PresetForIDCase{"99999999999999999999x2160", std::nullopt}));

struct PresetTextCase {
    VirtualDisplayPreset preset;
    std::string id;
    std::string label;
    std::int64_t logicalWidth;
    std::int64_t logicalHeight;
};

class PresetText : public ::testing::TestWithParam<PresetTextCase> {};

TEST_P(PresetText, IdLabelAndLogicalSize) {
    const auto& c = GetParam();
    EXPECT_EQ(c.preset.id(), c.id);
    EXPECT_EQ(c.preset.label(), c.label);
    EXPECT_EQ(c.preset.logicalWidth(), c.logicalWidth);
    EXPECT_EQ(c.preset.logicalHeight(), c.logicalHeight);
}

// At retina2x the logical size is half the pixels: 3008 / 2 = 1504 and 1692 / 2 = 846. For 1x3 the
// halves are 0, raised to 1, and 1. A non-HiDPI preset has the same logical and pixel size, and
// its label gives the pixels alone.
INSTANTIATE_TEST_SUITE_P(
    Presets, PresetText,
    ::testing::Values(PresetTextCase{{3008, 1692, ScaleMode::retina2x},
                                     "3008x1692-retina2x",
                                     "1504\u00d7846 logical \u00b7 3008\u00d71692 pixels \u00b7 2\u00d7 Retina",
                                     1504,
                                     846},
                      PresetTextCase{{1920, 1080, ScaleMode::nonHiDPI},
                                     "1920x1080-nonHiDPI",
                                     "1920\u00d71080 pixels \u00b7 non-HiDPI",
                                     1920,
                                     1080},
                      // Odd and tiny sizes: integer halves, never below one.
                      PresetTextCase{{1, 3, ScaleMode::retina2x},
                                     "1x3-retina2x",
                                     "1\u00d71 logical \u00b7 1\u00d73 pixels \u00b7 2\u00d7 Retina",
                                     1,
                                     1}));

struct ModeTextCase {
    VirtualDisplayMode mode;
    std::string id;
    std::string label;
    std::string shortDescription;
};

class ModeText : public ::testing::TestWithParam<ModeTextCase> {};

TEST_P(ModeText, IdLabelAndShortDescription) {
    const auto& c = GetParam();
    EXPECT_EQ(c.mode.id(), c.id);
    EXPECT_EQ(c.mode.label(), c.label);
    EXPECT_EQ(c.mode.shortDescription(), c.shortDescription);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeText,
    ::testing::Values(ModeTextCase{{1920, 1080, 3840, 2160, 2.0, 60.0},
                                   "1920x1080-3840x2160-2.00-60.00",
                                   "1920\u00d71080 logical \u00b7 3840\u00d72160 pixels \u00b7 2\u00d7 Retina",
                                   "1920\u00d71080 @ 2x (3840\u00d72160 pixels)"},
                      // 1.25 is below the HiDPI threshold of 1.5.
                      ModeTextCase{{1536, 864, 1920, 1080, 1.25, 59.94},
                                   "1536x864-1920x1080-1.25-59.94",
                                   "1920\u00d71080 pixels \u00b7 non-HiDPI",
                                   "1920\u00d71080 non-HiDPI"},
                      ModeTextCase{{1280, 720, 1920, 1080, 1.5, 120.0},
                                   "1280x720-1920x1080-1.50-120.00",
                                   "1280\u00d7720 logical \u00b7 1920\u00d71080 pixels \u00b7 2\u00d7 Retina",
                                   "1280\u00d7720 @ 2x (1920\u00d71080 pixels)"}));

TEST(VirtualDisplayMode, EqualityAndHashUseAllSixFields) {
    const VirtualDisplayMode a{1920, 1080, 3840, 2160, 2.0, 60.0};
    const VirtualDisplayMode copy = a;
    EXPECT_EQ(a, copy);
    // Equal values must hash alike, or unordered containers would lose them.
    EXPECT_EQ(std::hash<VirtualDisplayMode>{}(a), std::hash<VirtualDisplayMode>{}(copy));
    // Each row differs from the first mode in one field, named for the failure message. The rate
    // 59.999 would print as 60.00, so an equality resting on the two-decimal identifier would miss
    // it.
    const std::pair<const char*, VirtualDisplayMode> changed[] = {
        {"logical width", {1921, 1080, 3840, 2160, 2.0, 60.0}}, {"logical height", {1920, 1081, 3840, 2160, 2.0, 60.0}},
        {"pixel width", {1920, 1080, 3842, 2160, 2.0, 60.0}},   {"pixel height", {1920, 1080, 3840, 2162, 2.0, 60.0}},
        {"scale", {1920, 1080, 3840, 2160, 2.5, 60.0}},         {"refresh rate", {1920, 1080, 3840, 2160, 2.0, 59.999}},
    };
    const std::size_t hash = std::hash<VirtualDisplayMode>{}(a);
    for (const auto& [field, mode] : changed) {
        EXPECT_NE(a, mode) << field;
        // Different values may share a hash in general; this asks only that these six do not
        // collide with the original, which shows that each field goes into the hash.
        EXPECT_NE(std::hash<VirtualDisplayMode>{}(mode), hash) << field;
    }
}

} // namespace
} // namespace pravex
