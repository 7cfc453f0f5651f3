#pragma once
// The one D-Bus client of the GNOME layer, on GDBus (GLib's gio): a private
// connection to one message bus (the session bus unless an address is
// given), with its own GMainContext run by a thread of its own.
//
// Why GDBus: GLib is on every GNOME system already (mutter and PipeWire's
// tools are built on it), GVariant reads mutter's nested replies directly,
// and a private connection (not the process's shared one) lets the owner
// end it: mutter ties every screen-cast session to the connection that made
// it, so closing ours, or the process ending, removes our monitors.
//
// Threads: call() and property() block the calling thread (any thread but
// the connection's own) for at most the timeout. Signal handlers run on the
// connection's thread; they must not block on call(). Destroying the object
// unsubscribes every handler, closes the connection and joins the thread;
// no handler runs after the destructor returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "base/error.hpp"

namespace pravex::gnome {

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
// An owned GVariant reference (never floating).
using Variant = std::unique_ptr<GVariant, VariantUnref>;

enum class DBusError {
    noBus,           // no bus address, or the bus refused the connection
    callFailed,      // the peer answered with an error, or not in time
    unexpectedReply, // the reply has another type than the interface says
    closed,          // the connection is closed
};
constexpr std::string_view errorDomain(DBusError) { return "DBusError"; }

class DBusConnection {
public:
    // Connects to `address`, or to the session bus (DBUS_SESSION_BUS_ADDRESS)
    // when it is empty.
    static Result<std::unique_ptr<DBusConnection>> open(const std::string& address = {});
    ~DBusConnection();
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;

    // Calls a method; `parameters` may be null or floating (it is consumed).
    // The reply has `replyType` (such as "(o)"), else unexpectedReply.
    Result<Variant> call(const std::string& destination, const std::string& path, const std::string& interface,
                         const std::string& method, GVariant* parameters, const char* replyType,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // One property through org.freedesktop.DBus.Properties.Get: the value
    // inside the variant.
    Result<Variant> property(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& name);
    // Whether `name` has an owner on the bus now.
    bool hasOwner(const std::string& name);

    using SignalHandler = std::function<void(GVariant* parameters)>;
    // Handler for a signal; empty strings match any sender or path, and
    // `arg0` (when not empty) must equal the first argument. Returns the
    // subscription's ID for unsubscribe().
    unsigned subscribe(const std::string& sender, const std::string& interface, const std::string& member,
                       const std::string& path, SignalHandler handler, const std::string& arg0 = {});
    // After it returns the handler is not running and never runs again.
    void unsubscribe(unsigned id);

    // Closes the connection as a crash would (the bus then forgets
    // everything this connection owned). Later calls fail with `closed`.
    void close();
    bool isClosed() const;
    // The connection's unique name on the bus (":1.42").
    std::string uniqueName() const;

private:
    struct Subscription;
    DBusConnection(GMainContext* context, GDBusConnection* connection);
    // Runs `work` on the connection's thread and waits for it.
    void onThread(const std::function<void()>& work);

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_;
    std::thread thread_;
    std::mutex subscriptionsMutex_;
    std::set<unsigned> subscriptions_; // open ones, ended by the destructor
};

// "org.freedesktop.DBus.Error.ServiceUnknown: ..." without the GDBus prefix.
std::string describe(const GError* error);

} // namespace pravex::gnome
