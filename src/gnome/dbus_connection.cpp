/*
 * Runs one private GDBus connection with a main context and a thread of its own. open() connects
 * and hands the pieces to the constructor, which starts the loop; call() blocks its caller until
 * the reply, and property() and hasOwner() are built on it. Subscribing and unsubscribing go
 * through onThread(), so that GDBus ties the handlers to that context. The set of subscription IDs
 * is shared between threads under its mutex, and the destructor ends what is left in it before it
 * closes the connection and joins the thread.
 */
#include "gnome/dbus_connection.hpp"

#include <future>
#include <mutex>

#include <fmt/format.h>

namespace pravex::gnome {

namespace {

struct ErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

} // namespace

// Null, or an error without a message, gives "unknown error".
// "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: x" loses its first 12 characters and
// then starts with "org."; the prefix is removed only at the very start of the text.
std::string describe(const GError* error) {
    if (!error) return "unknown error";
    std::string text = error->message ? error->message : "unknown error";
    // GDBus puts "GDBus.Error:" before remote error names; the name says
    // enough on its own.
    constexpr std::string_view prefix = "GDBus.Error:";
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    return text;
}

// A heap cell for the handler, since GDBus passes its C callback a single pointer. Once subscribed
// it belongs to GDBus, which deletes it through the destroy callback given in subscribe().
struct DBusConnection::Subscription {
    SignalHandler handler;
};

Result<std::unique_ptr<DBusConnection>> DBusConnection::open(const std::string& address) {
    std::string target = address;
    if (target.empty()) {
        GError* raw = nullptr;
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        ErrorPtr error(raw);
        if (!found) {
            return makeError(DBusError::noBus, fmt::format("No D-Bus session bus: {}", describe(error.get())));
        }
        target = found;
        g_free(found);
    }

    GMainContext* context = g_main_context_new();
    // Created while our context is the thread's default, so that the
    // connection's own events are dispatched there.
    g_main_context_push_thread_default(context);
    GError* raw = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        target.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    g_main_context_pop_thread_default(context);
    ErrorPtr error(raw);
    if (!connection) {
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
        return makeError(DBusError::noBus,
                         fmt::format("Cannot connect to the D-Bus session bus: {}", describe(error.get())));
    }
    // With this flag set, GLib would end the process when the bus closes the connection; here
    // later calls just fail.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::unique_ptr<DBusConnection>(new DBusConnection(context, connection));
}

DBusConnection::DBusConnection(GMainContext* context, GDBusConnection* connection)
    : context_(context), loop_(g_main_loop_new(context, FALSE)), connection_(connection) {
    // Started last, when the members the thread uses are set. The context is the thread's default
    // while the loop runs, so that what is subscribed there through onThread() is also delivered
    // there.
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

DBusConnection::~DBusConnection() {
    std::set<unsigned> open;
    {
        // Swapped out so that the mutex is free while onThread() waits: a handler that is just
        // calling unsubscribe() needs it, and the wait would otherwise never end.
        std::lock_guard lock(subscriptionsMutex_);
        open.swap(subscriptions_);
    }
    onThread([&] {
        for (auto id : open)
            g_dbus_connection_signal_unsubscribe(connection_, id);
    });
    if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    // The job above was run by the loop, so the loop has started and this quit cannot come too
    // early and be lost.
    g_main_loop_quit(loop_);
    thread_.join();
    g_object_unref(connection_);
    // What the connection scheduled on our context (the handlers' release
    // among it) runs now, on this thread.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void DBusConnection::onThread(const std::function<void()>& work) {
    // Work asked for from inside a handler runs directly, as the thread would otherwise wait for a
    // job that only it can run. Elsewhere the job lives on the caller's stack, which holds because
    // the caller waits until it is done.
    if (g_main_context_is_owner(context_)) {
        work();
        return;
    }
    struct Job {
        const std::function<void()>* work;
        std::promise<void> done;
    } job{&work, {}};
    auto finished = job.done.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            (*j->work)();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job, nullptr);
    finished.wait();
}

Result<Variant> DBusConnection::call(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& method, GVariant* parameters,
                                     const char* replyType, std::chrono::milliseconds timeout) {
    if (g_dbus_connection_is_closed(connection_)) {
        // The parameters count as consumed on this path too: sinking a floating value and dropping
        // that reference frees it.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return makeError(DBusError::closed, "The D-Bus connection is closed");
    }
    GError* raw = nullptr;
    // GDBus is given no expected type, so that a mismatch is told below as unexpectedReply and not
    // as callFailed. The flag keeps the bus from starting a service that is not running. The
    // timeout is in milliseconds, 5000 by default.
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface.c_str(),
                                                  method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(timeout.count()), nullptr, &raw);
    ErrorPtr error(raw);
    if (!reply) {
        const bool closed = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
        return makeError(closed ? DBusError::closed : DBusError::callFailed,
                         fmt::format("{}.{} failed: {}", interface, method, describe(error.get())));
    }
    // Owns the reply from here, so that one of the wrong type is freed too, after the message has
    // read its type.
    Variant out(reply);
    if (replyType && !g_variant_is_of_type(reply, G_VARIANT_TYPE(replyType))) {
        return makeError(DBusError::unexpectedReply, fmt::format("{}.{} answered with type {} instead of {}", interface,
                                                                 method, g_variant_get_type_string(reply), replyType));
    }
    return out;
}

Result<Variant> DBusConnection::property(const std::string& destination, const std::string& path,
                                         const std::string& interface, const std::string& name) {
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface.c_str(), name.c_str()), "(v)");
    if (!reply) return reply.error();
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    return Variant(value);
}

bool DBusConnection::hasOwner(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name.c_str()), "(b)");
    // A failed call counts as no owner.
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply->get(), "(b)", &owned);
    return owned;
}

unsigned DBusConnection::subscribe(const std::string& sender, const std::string& interface, const std::string& member,
                                   const std::string& path, SignalHandler handler, const std::string& arg0) {
    auto* subscription = new Subscription{std::move(handler)};
    unsigned id = 0;
    // Subscribed on the connection's thread, whose default context is ours:
    // the handler runs there.
    onThread([&] {
        id = g_dbus_connection_signal_subscribe(
            connection_, sender.empty() ? nullptr : sender.c_str(), interface.c_str(), member.c_str(),
            path.empty() ? nullptr : path.c_str(), arg0.empty() ? nullptr : arg0.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) { static_cast<Subscription*>(data)->handler(parameters); },
            subscription, [](gpointer data) { delete static_cast<Subscription*>(data); });
    });
    std::lock_guard lock(subscriptionsMutex_);
    subscriptions_.insert(id);
    return id;
}

void DBusConnection::unsubscribe(unsigned id) {
    {
        std::lock_guard lock(subscriptionsMutex_);
        // An ID that is unknown or already ended is ignored; of two callers with the same ID only
        // the one that erased it goes on.
        if (subscriptions_.erase(id) == 0) return;
    }
    // On the connection's thread no handler can be halfway through, unless it is the one calling.
    // The mutex is released by now, as a running handler may want it.
    onThread([&] { g_dbus_connection_signal_unsubscribe(connection_, id); });
}

void DBusConnection::close() {
    if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
}

bool DBusConnection::isClosed() const { return g_dbus_connection_is_closed(connection_); }

std::string DBusConnection::uniqueName() const {
    const gchar* name = g_dbus_connection_get_unique_name(connection_);
    return name ? name : "";
}

} // namespace pravex::gnome
