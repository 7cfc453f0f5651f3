/*
 * Translates between mutter's nested GVariant replies and plain structs. currentState() and
 * currentMonitors() make the blocking GetCurrentState call and pass the reply to
 * stateOfCurrentState() and monitorsOfCurrentState(), which check its type and then read children
 * by index. scaledMonitorsConfig() goes the other way: it turns a state read earlier back into a
 * layout with one scale changed, looking up each connector's current mode with findMonitor().
 * Nothing is kept between calls, so a result is a snapshot that can be out of date.
 */
#include "gnome/display_config.hpp"

#include <algorithm>

namespace pravex::gnome {

std::vector<MutterMonitor> monitorsOfCurrentState(GVariant* state) {
    std::vector<MutterMonitor> out;
    // The whole type is checked here, which makes the fixed indexes and formats below valid; null
    // or a value of another type gives an empty list.
    if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE(currentStateType))) return out;
    Variant monitors(g_variant_get_child_value(state, 1));
    const gsize count = g_variant_n_children(monitors.get());
    for (gsize i = 0; i < count; ++i) {
        Variant monitor(g_variant_get_child_value(monitors.get(), i));
        MutterMonitor m;
        {
            Variant identity(g_variant_get_child_value(monitor.get(), 0));
            const gchar* connector = nullptr;
            // The &s format borrows the string from the variant, so it is copied while identity is
            // alive.
            g_variant_get_child(identity.get(), 0, "&s", &connector);
            m.connector = connector ? connector : "";
        }
        {
            Variant modes(g_variant_get_child_value(monitor.get(), 1));
            const gsize modeCount = g_variant_n_children(modes.get());
            for (gsize j = 0; j < modeCount; ++j) {
                Variant mode(g_variant_get_child_value(modes.get(), j));
                // A mode is (siiddada{sv}): ID, width, height, refresh rate, a double not read
                // here, the scales, then the properties at index 6.
                Variant properties(g_variant_get_child_value(mode.get(), 6));
                gboolean current = FALSE;
                // A missing key counts as not current. With no current mode the loop runs out and
                // the monitor keeps 0 x 0 and an empty mode ID.
                if (!g_variant_lookup(properties.get(), "is-current", "b", &current) || !current) continue;
                gint32 width = 0;
                gint32 height = 0;
                g_variant_get_child(mode.get(), 1, "i", &width);
                g_variant_get_child(mode.get(), 2, "i", &height);
                g_variant_get_child(mode.get(), 3, "d", &m.refreshRate);
                const gchar* modeID = nullptr;
                g_variant_get_child(mode.get(), 0, "&s", &modeID);
                m.currentModeID = modeID ? modeID : "";
                // A negative size becomes 0; cast directly, -1 would become 4294967295.
                m.width = static_cast<std::uint32_t>(std::max(width, 0));
                m.height = static_cast<std::uint32_t>(std::max(height, 0));
                Variant scales(g_variant_get_child_value(mode.get(), 5));
                gsize scaleCount = 0;
                // Points into scales, so the values are copied before that variant is released.
                const auto* values =
                    static_cast<const double*>(g_variant_get_fixed_array(scales.get(), &scaleCount, sizeof(double)));
                m.supportedScales.assign(values, values + scaleCount);
                break;
            }
        }
        {
            Variant properties(g_variant_get_child_value(monitor.get(), 2));
            const gchar* name = nullptr;
            if (g_variant_lookup(properties.get(), "display-name", "&s", &name) && name) m.displayName = name;
        }
        out.push_back(std::move(m));
    }
    return out;
}

MutterState stateOfCurrentState(GVariant* state) {
    MutterState out;
    if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE(currentStateType))) return out;
    g_variant_get_child(state, 0, "u", &out.serial);
    out.monitors = monitorsOfCurrentState(state);
    Variant logical(g_variant_get_child_value(state, 2));
    const gsize count = g_variant_n_children(logical.get());
    for (gsize i = 0; i < count; ++i) {
        Variant entry(g_variant_get_child_value(logical.get(), i));
        MutterLogicalMonitor l;
        // GLib writes a gboolean, which is an int, so it must not be pointed at the bool member
        // directly.
        gboolean primary = FALSE;
        g_variant_get_child(entry.get(), 0, "i", &l.x);
        g_variant_get_child(entry.get(), 1, "i", &l.y);
        g_variant_get_child(entry.get(), 2, "d", &l.scale);
        g_variant_get_child(entry.get(), 3, "u", &l.transform);
        g_variant_get_child(entry.get(), 4, "b", &primary);
        l.primary = primary;
        Variant identities(g_variant_get_child_value(entry.get(), 5));
        const gsize identityCount = g_variant_n_children(identities.get());
        for (gsize j = 0; j < identityCount; ++j) {
            const gchar* connector = nullptr;
            Variant identity(g_variant_get_child_value(identities.get(), j));
            g_variant_get_child(identity.get(), 0, "&s", &connector);
            l.connectors.emplace_back(connector ? connector : "");
        }
        out.logicalMonitors.push_back(std::move(l));
    }
    return out;
}

Result<MutterState> currentState(DBusConnection& connection) {
    auto reply = connection.call(displayConfigName, displayConfigPath, displayConfigName, "GetCurrentState", nullptr,
                                 currentStateType);
    if (!reply) return reply.error();
    return stateOfCurrentState(reply->get());
}

// Example: with Meta-0 and Meta-1 in logical monitors of their own, both at scale 1, a call for
// Meta-1 with 2 writes 1 for the first and 2 for the second; positions, transforms and the primary
// flag are copied. A logical monitor that holds several connectors is scaled as a whole.
GVariant* scaledMonitorsConfig(const MutterState& state, const std::string& connector, double scale) {
    const bool found = std::any_of(state.logicalMonitors.begin(), state.logicalMonitors.end(), [&](const auto& l) {
        return std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end();
    });
    if (!found) return nullptr;
    GVariantBuilder logical;
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (const auto& l : state.logicalMonitors) {
        const bool ours = std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end();
        GVariantBuilder monitors;
        g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(ssa{sv})"));
        for (const auto& c : l.connectors) {
            const auto monitor = findMonitor(state.monitors, c);
            if (!monitor || monitor->currentModeID.empty()) {
                // Both builders are still open and hold memory, which would leak if the function
                // returned without clearing them.
                g_variant_builder_clear(&monitors);
                g_variant_builder_clear(&logical);
                return nullptr;
            }
            g_variant_builder_add(&monitors, "(ss@a{sv})", c.c_str(), monitor->currentModeID.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        // Adding a builder by pointer ends it and takes its contents, so monitors needs no
        // clearing here and starts afresh for the next entry.
        g_variant_builder_add(&logical, "(iiduba(ssa{sv}))", l.x, l.y, ours ? scale : l.scale, l.transform,
                              static_cast<gboolean>(l.primary), &monitors);
    }
    // The serial of the state the layout was read from goes along, so that mutter can tell a
    // layout made from an outdated state.
    return g_variant_new("(uua(iiduba(ssa{sv}))@a{sv})", state.serial, 1u, &logical,
                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
}

Result<std::vector<MutterMonitor>> currentMonitors(DBusConnection& connection) {
    auto reply = connection.call(displayConfigName, displayConfigPath, displayConfigName, "GetCurrentState", nullptr,
                                 currentStateType);
    if (!reply) return reply.error();
    return monitorsOfCurrentState(reply->get());
}

std::optional<MutterMonitor> findMonitor(const std::vector<MutterMonitor>& monitors, const std::string& connector) {
    auto it = std::find_if(monitors.begin(), monitors.end(),
                           [&](const MutterMonitor& m) { return m.connector == connector; });
    if (it == monitors.end()) return std::nullopt;
    // A copy, so it stays valid when the list goes.
    return *it;
}

} // namespace pravex::gnome
