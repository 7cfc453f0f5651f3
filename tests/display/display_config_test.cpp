// Reading mutter's monitor list from GetCurrentState replies, as mutter
// prints them.

#include "gnome/display_config.hpp"
#include "gnome/pipewire_video_consumer.hpp"

#include <gtest/gtest.h>

namespace pravex::gnome {
namespace {

// Text that does not fit currentStateType fails the expectation with GLib's message, but the test
// goes on with an empty Variant. Passing the type also lets the literals leave out most
// annotations.
Variant parse(const char* text) {
    GError* error = nullptr;
    GVariant* value = g_variant_parse(G_VARIANT_TYPE(currentStateType), text, nullptr, nullptr, &error);
    EXPECT_TRUE(value) << (error ? error->message : "");
    if (error) g_error_free(error);
    return Variant(value ? g_variant_ref_sink(value) : nullptr);
}

TEST(DisplayConfigTest, ReadsEachMonitorsConnectorNameAndCurrentMode) {
    const auto state =
        parse("(uint32 3, [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'), "
              "[('1280x720@60.000', 1280, 720, 60.0, 1.0, [1.0], {'is-current': <true>, 'is-preferred': <true>})], "
              "{'is-builtin': <false>, 'display-name': <'MetaVendor'>}), "
              "(('Meta-1', 'MetaVendor', 'Virtual remote monitor', '0x00'), "
              "[('2560x1600@60.000', 2560, 1600, 60.0, 1.0, [1.0, 2.0, 3.0], {'is-preferred': <true>}), "
              "('1920x1080@59.940', 1920, 1080, 59.94, 1.0, [1.0, 2.0], {'is-current': <true>})], "
              "{'display-name': <'Virtual remote monitor'>}), "
              "(('Meta-2', 'MetaVendor', 'Off', '0x00'), "
              "[('800x600@60.000', 800, 600, 60.0, 1.0, [1.0], {'is-current': <false>})], @a{sv} {})], "
              "[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00')], @a{sv} {})], "
              "{'layout-mode': <uint32 2>})");
    const auto monitors = monitorsOfCurrentState(state.get());
    ASSERT_EQ(monitors.size(), 3u);

    EXPECT_EQ(monitors[0].connector, "Meta-0");
    EXPECT_EQ(monitors[0].displayName, "MetaVendor");
    EXPECT_EQ(monitors[0].width, 1280u);
    EXPECT_EQ(monitors[0].height, 720u);

    // The current mode, not the first or the preferred one.
    EXPECT_EQ(monitors[1].connector, "Meta-1");
    EXPECT_EQ(monitors[1].displayName, "Virtual remote monitor");
    EXPECT_EQ(monitors[1].width, 1920u);
    EXPECT_EQ(monitors[1].height, 1080u);
    EXPECT_DOUBLE_EQ(monitors[1].refreshRate, 59.94);
    // The scales come from the current mode as well: the preferred 2560x1600 mode would have given
    // 3.0 too.
    EXPECT_EQ(monitors[1].supportedScales, (std::vector<double>{1.0, 2.0}));

    // No current mode, no name: listed, at no size.
    EXPECT_EQ(monitors[2].connector, "Meta-2");
    EXPECT_EQ(monitors[2].displayName, "");
    // The only mode is 800x600 with 'is-current' set to false, so a present key is not enough; its
    // value counts.
    EXPECT_EQ(monitors[2].width, 0u);
    EXPECT_EQ(monitors[2].height, 0u);

    ASSERT_TRUE(findMonitor(monitors, "Meta-1"));
    EXPECT_FALSE(findMonitor(monitors, "Meta-9"));
}

// Two logical monitors side by side at scale 1: Meta-0 is 1280 wide, so Meta-1 begins at x 1280.
// Each has one current mode, whose id must reappear in the configuration built from this reply.
constexpr const char* twoMonitors =
    "(uint32 7, [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'), "
    "[('1280x720@60.000', 1280, 720, 60.0, 1.0, [1.0], {'is-current': <true>})], @a{sv} {}), "
    "(('Meta-1', 'MetaVendor', 'Virtual remote monitor', '0x00'), "
    "[('2560x1600@60.000', 2560, 1600, 60.0, 1.0, [1.0, 2.0, 3.0], {'is-current': <true>})], @a{sv} {})], "
    "[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00')], @a{sv} {}), "
    "(1280, 0, 1.0, uint32 0, false, [('Meta-1', 'MetaVendor', 'Virtual remote monitor', '0x00')], @a{sv} {})], "
    "{'layout-mode': <uint32 2>})";

TEST(DisplayConfigTest, ScalingOneMonitorPassesEveryOtherBackUnchanged) {
    // The parsed reply is a temporary that ends with this statement, so the state must hold its
    // own copies of what it read.
    const auto state = stateOfCurrentState(parse(twoMonitors).get());
    EXPECT_EQ(state.serial, 7u);
    ASSERT_EQ(state.logicalMonitors.size(), 2u);
    EXPECT_TRUE(state.logicalMonitors[0].primary);
    EXPECT_EQ(state.logicalMonitors[1].x, 1280);
    EXPECT_EQ(state.logicalMonitors[1].connectors, std::vector<std::string>{"Meta-1"});

    // The new configuration is sunk so that Variant owns a full reference and not a floating one.
    Variant config(g_variant_ref_sink(scaledMonitorsConfig(state, "Meta-1", 2.0)));
    ASSERT_TRUE(config);
    // FALSE leaves out type annotations, so the serial prints as 7 and not as "uint32 7". The
    // returned string belongs to the caller and is freed below.
    gchar* text = g_variant_print(config.get(), FALSE);
    // Serial, method 1 (temporary), both logical monitors with their current
    // modes, ours at scale 2.
    EXPECT_STREQ(text, "(7, 1, [(0, 0, 1.0, 0, true, [('Meta-0', '1280x720@60.000', {})]), "
                       "(1280, 0, 2.0, 0, false, [('Meta-1', '2560x1600@60.000', {})])], {})");
    g_free(text);

    // A connector that is not in the state yields no configuration at all, rather than one that
    // changes nothing. The result is compared directly because g_variant_ref_sink does not accept
    // null.
    EXPECT_EQ(scaledMonitorsConfig(state, "Meta-7", 2.0), nullptr);
}

TEST(DisplayConfigTest, AReplyOfAnotherShapeHasNoMonitors) {
    // A valid variant that holds just a serial: the reader has to check the type before it reaches
    // for the monitor list, or it would read children that do not exist.
    Variant other(g_variant_ref_sink(g_variant_new("(u)", 3u)));
    EXPECT_TRUE(monitorsOfCurrentState(other.get()).empty());
    EXPECT_TRUE(monitorsOfCurrentState(nullptr).empty());
}

} // namespace
} // namespace pravex::gnome

namespace pravex::gnome {
namespace {

// The socket path does not exist, so the test needs no PipeWire server and gives the same result
// on a machine that runs one.
TEST(PipeWireVideoConsumerTest, NoServerIsOneLineNotACrash) {
    bool failed = false;
    auto consumer = PipeWireVideoConsumer::connect(42, {1920, 1080}, "/nonexistent-pravex/pipewire-0",
                                                   [&](std::string) { failed = true; });
    ASSERT_FALSE(consumer);
    // Position 0 means that the description starts with this text; whatever follows it is left
    // open.
    EXPECT_EQ(consumer.error().description().find("Cannot connect to PipeWire at /nonexistent-pravex/pipewire-0"), 0u)
        << consumer.error().description();
    // A failed connect is reported through the result alone. The callback must stay silent, or the
    // caller would handle the same failure twice.
    EXPECT_FALSE(failed);
}

} // namespace
} // namespace pravex::gnome
