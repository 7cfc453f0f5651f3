#pragma once
// Moves mutter's pointer from a test, as a remote-desktop client would: its
// own D-Bus connection opens an org.gnome.Mutter.RemoteDesktop session, a
// screen-cast session linked to it (remote-desktop-session-id) records the
// monitor with the given connector, the remote-desktop session starts both,
// and moveTo() sends NotifyPointerMotionAbsolute on that stream, in the
// stream's pixels (the monitor's device pixels from its top-left).
//
// The sessions belong to the connection: they end when the object goes.
//
//   GnomeRemotePointer pointer;
//   if (!pointer.open(session.busAddress(), "Meta-1", &why)) FAIL() << why;
//   pointer.moveTo(320, 180);

#include <glib.h>

#include <memory>
#include <string>

#include "gnome/dbus_connection.hpp"

namespace pravex::testing {

class GnomeRemotePointer {
public:
    static constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
    static constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
    static constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
    static constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";

    GnomeRemotePointer() = default;
    GnomeRemotePointer(const GnomeRemotePointer&) = delete;
    GnomeRemotePointer& operator=(const GnomeRemotePointer&) = delete;
    ~GnomeRemotePointer() { close(); }

    // Opens the sessions on the bus at `busAddress` for the monitor named
    // `connector`; false, with the reason in `why`, when mutter refuses.
    bool open(const std::string& busAddress, const std::string& connector, std::string* why) {
        auto fail = [&](const std::string& step, const Error& error) {
            *why = "remote pointer: " + step + ": " + error.description();
            close();
            return false;
        };
        auto connection = gnome::DBusConnection::open(busAddress);
        if (!connection) return fail("no bus", connection.error());
        connection_ = std::move(*connection);

        auto session = connection_->call(kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop,
                                         "CreateSession", nullptr, "(o)");
        if (!session) return fail("CreateSession", session.error());
        remoteSession_ = childString(session->get(), 0);

        auto id = connection_->property(kRemoteDesktop, remoteSession_, kRemoteDesktopSession, "SessionId");
        if (!id) return fail("SessionId", id.error());
        const std::string sessionID = g_variant_get_string(id->get(), nullptr);

        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id",
                              g_variant_new_string(sessionID.c_str()));
        auto cast = connection_->call(kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
                                      g_variant_new("(a{sv})", &properties), "(o)");
        if (!cast) return fail("ScreenCast CreateSession", cast.error());
        const std::string castSession = childString(cast->get(), 0);

        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
        auto stream = connection_->call(kScreenCast, castSession, kScreenCastSession, "RecordMonitor",
                                        g_variant_new("(sa{sv})", connector.c_str(), &none), "(o)");
        if (!stream) return fail("RecordMonitor " + connector, stream.error());
        stream_ = childString(stream->get(), 0);

        auto started = connection_->call(kRemoteDesktop, remoteSession_, kRemoteDesktopSession, "Start", nullptr, "()");
        if (!started) return fail("Start", started.error());
        started_ = true;
        return true;
    }

    // Puts the pointer at (x, y) of the recorded monitor's stream.
    bool moveTo(double x, double y, std::string* why = nullptr) {
        if (!connection_) return false;
        auto moved =
            connection_->call(kRemoteDesktop, remoteSession_, kRemoteDesktopSession, "NotifyPointerMotionAbsolute",
                              g_variant_new("(sdd)", stream_.c_str(), x, y), "()");
        if (!moved && why) *why = "NotifyPointerMotionAbsolute: " + moved.error().description();
        return static_cast<bool>(moved);
    }

    // Stops the sessions and closes the connection.
    void close() {
        if (connection_ && started_)
            (void)connection_->call(kRemoteDesktop, remoteSession_, kRemoteDesktopSession, "Stop", nullptr, "()");
        started_ = false;
        connection_.reset();
    }

private:
    static std::string childString(GVariant* tuple, gsize index) {
        GVariant* child = g_variant_get_child_value(tuple, index);
        std::string text = g_variant_get_string(child, nullptr);
        g_variant_unref(child);
        return text;
    }

    std::unique_ptr<gnome::DBusConnection> connection_;
    std::string remoteSession_;
    std::string stream_;
    bool started_ = false;
};

} // namespace pravex::testing
