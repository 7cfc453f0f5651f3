#pragma once
// RAII for the Avahi objects the backends use, and the small conversions
// between Avahi's names (no trailing dots) and ours.

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <memory>
#include <string>

namespace pravex::avahi {

struct ThreadedPollDeleter {
    void operator()(AvahiThreadedPoll* poll) const {
        // Stopping joins the poll's thread; a poll never started is only freed.
        avahi_threaded_poll_stop(poll);
        avahi_threaded_poll_free(poll);
    }
};
using ThreadedPoll = std::unique_ptr<AvahiThreadedPoll, ThreadedPollDeleter>;

struct ClientDeleter {
    void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
using Client = std::unique_ptr<AvahiClient, ClientDeleter>;

// "_tessaly._tcp." → "_tessaly._tcp".
inline std::string withoutTrailingDot(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}
// "local" → "local.".
inline std::string withTrailingDot(std::string text) {
    if (text.empty() || text.back() != '.') text.push_back('.');
    return text;
}

} // namespace pravex::avahi
