#include "gnome/display_config.hpp"

#include <algorithm>

namespace pravex::gnome {

std::vector<MutterMonitor> monitorsOfCurrentState(GVariant* state) {
    std::vector<MutterMonitor> out;
    if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE(currentStateType))) return out;
    Variant monitors(g_variant_get_child_value(state, 1));
    const gsize count = g_variant_n_children(monitors.get());
    for (gsize i = 0; i < count; ++i) {
        Variant monitor(g_variant_get_child_value(monitors.get(), i));
        MutterMonitor m;
        {
            Variant spec(g_variant_get_child_value(monitor.get(), 0));
            const gchar* connector = nullptr;
            g_variant_get_child(spec.get(), 0, "&s", &connector);
            m.connector = connector ? connector : "";
        }
        {
            Variant modes(g_variant_get_child_value(monitor.get(), 1));
            const gsize modeCount = g_variant_n_children(modes.get());
            for (gsize j = 0; j < modeCount; ++j) {
                Variant mode(g_variant_get_child_value(modes.get(), j));
                Variant properties(g_variant_get_child_value(mode.get(), 6));
                gboolean current = FALSE;
                if (!g_variant_lookup(properties.get(), "is-current", "b", &current) || !current) continue;
                gint32 width = 0;
                gint32 height = 0;
                g_variant_get_child(mode.get(), 1, "i", &width);
                g_variant_get_child(mode.get(), 2, "i", &height);
                g_variant_get_child(mode.get(), 3, "d", &m.refreshRate);
                m.width = static_cast<std::uint32_t>(std::max(width, 0));
                m.height = static_cast<std::uint32_t>(std::max(height, 0));
                Variant scales(g_variant_get_child_value(mode.get(), 5));
                gsize scaleCount = 0;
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
    return *it;
}

} // namespace pravex::gnome
