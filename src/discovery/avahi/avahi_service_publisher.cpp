/*
 * Keeps one DNS-SD service advertised from an event loop thread of its own. Avahi's callbacks
 * drive the work: a running client leads to publish(), which fills and commits an entry group, and
 * the group's callback then logs success or goes through rename() after a collision. A lost daemon
 * leads to reconnect(), which replaces the client, and the new client's callback publishes again.
 * The stored service is the shared state: update() and rename() change it in place, so the next
 * publish uses the current name, TXT data and interface.
 */
#include "discovery/avahi/avahi_service_publisher.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "base/log.hpp"
#include "discovery/avahi/avahi_handles.hpp"
#include "discovery/discovery_rules.hpp"

namespace pravex::avahi {

namespace {

// The entries in their wire form and order, as Avahi's list.
AvahiStringList* txtList(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Going through encodeTxtRecordData() applies its key and size rules here too. Its output is
    // length-prefixed: ("a", "1") arrives as 3, 'a', '=', '1', so the loop reads 3, adds three
    // bytes and moves past them. No usable entry leaves the list null.
    AvahiStringList* txt = nullptr;
    const auto data = encodeTxtRecordData(entries);
    for (std::size_t i = 0; i < data.size();) {
        const std::size_t length = data[i++];
        txt = avahi_string_list_add_arbitrary(txt, data.data() + i, length);
        i += length;
    }
    // Adding puts each string at the head of the list, so the order has to be turned round at the
    // end.
    return avahi_string_list_reverse(txt);
}

} // namespace

// Touched on the poll's thread (in callbacks) or with the poll's lock held.
struct AvahiServicePublisher::State {
    Service service;
    std::string tag;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Set while a lost daemon is waited for.
    bool reconnecting = false;

    AvahiIfIndex interface() const {
        return service.interfaceIndex ? AvahiIfIndex(*service.interfaceIndex) : AVAHI_IF_UNSPEC;
    }

    // Reads the error from the client, so client has to be set before this is called.
    void fail(const char* what) { log::line(tag + what + avahi_strerror(avahi_client_errno(client))); }

    // With the client running: the service in a group of its own, committed.
    void publish() {
        // An entry group is used again rather than replaced: the reset withdraws its old entries,
        // which would otherwise stay beside the new ones.
        if (group && !avahi_entry_group_is_empty(group)) avahi_entry_group_reset(group);
        if (!group) group = avahi_entry_group_new(client, &State::groupChanged, this);
        if (!group) return fail("DNS-SD advertisement failed: ");
        AvahiStringList* txt = txtList(service.txt);
        // The null domain and host stand for the daemon's defaults. A collision returned here is
        // one the daemon already knows of; one found later on the network reaches groupChanged().
        const int rc = avahi_entry_group_add_service_strlst(
            group, interface(), AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), service.name.c_str(),
            withoutTrailingDot(service.type).c_str(), nullptr, nullptr, service.port, txt);
        // Freed before rc is looked at, so that each way out below has released it.
        avahi_string_list_free(txt);
        if (rc == AVAHI_ERR_COLLISION) return rename();
        // A successful commit only starts the registration; its outcome comes through
        // groupChanged().
        if (rc < 0 || avahi_entry_group_commit(group) < 0) fail("DNS-SD advertisement failed: ");
    }

    // Calls publish(), which may call back here, so names are tried in turn: "Desk", "Desk #2",
    // "Desk #3". The new name is stored and stays in use for later publishes. Needs an existing
    // group.
    void rename() {
        char* alternative = avahi_alternative_service_name(service.name.c_str());
        log::line(tag + "DNS-SD name \"" + logSafeText(service.name) + "\" is taken; advertising as \"" +
                  logSafeText(alternative) + "\"");
        service.name = alternative;
        avahi_free(alternative);
        avahi_entry_group_reset(group);
        publish();
    }

    void update(std::vector<std::pair<std::string, std::string>> txt, std::optional<int> interfaceIndex) {
        if (txt == service.txt && interfaceIndex == service.interfaceIndex) return;
        // Has to be worked out before the assignments below, after which the two would be equal in
        // every case.
        const bool sameInterface = interfaceIndex == service.interfaceIndex;
        service.txt = std::move(txt);
        service.interfaceIndex = interfaceIndex;
        // Without a running client the next S_RUNNING advertises what is current.
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        // An in-place change finds the entry by interface, name and type, so it works only for a
        // filled group on the same interface.
        if (sameInterface && group && !avahi_entry_group_is_empty(group)) {
            AvahiStringList* list = txtList(service.txt);
            const int rc = avahi_entry_group_update_service_txt_strlst(
                group, interface(), AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), service.name.c_str(),
                withoutTrailingDot(service.type).c_str(), nullptr, list);
            avahi_string_list_free(list);
            if (rc >= 0) {
                log::line(tag + "DNS-SD record of \"" + logSafeText(service.name) + "\" updated");
                return;
            }
        }
        // Reached when the interface changed, the group is empty or the in-place change was
        // refused. The new values are already stored, so publishing afresh picks them up.
        publish();
    }

    static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            log::line(self->tag + "Advertising \"" + logSafeText(self->service.name) + "\" over DNS-SD on port " +
                      std::to_string(self->service.port));
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            self->rename();
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            self->fail("DNS-SD advertisement failed: ");
        }
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (!self->client) self->client = c; // the first call comes from within avahi_client_new
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // At start, after a host name change, and when a restarted daemon is back.
            self->reconnecting = false;
            self->publish();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The service's records point to the host name, which is not settled in these states.
            // The emptied group is filled again at the next S_RUNNING.
            if (self->group) avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            // No daemon (yet): the client waits for one.
            if (!self->reconnecting) log::line(self->tag + "DNS-SD daemon not running; advertising when it starts");
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) != AVAHI_ERR_DISCONNECTED) {
                self->fail("DNS-SD daemon lost: ");
                break;
            }
            // The daemon went away (a restart, a crash). The client is dead
            // for good: a new one, made outside this callback, waits for the
            // daemon to come back.
            log::line(self->tag + "DNS-SD daemon lost; advertising again when it is back");
            // Keeps the new client's CONNECTING state from logging a second line for the same
            // outage.
            self->reconnecting = true;
            {
                // A timeout that is already due runs in the loop's next round, after this callback
                // has returned, when the client may be freed.
                const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
                timeval now{};
                avahi_elapse_time(&now, 0, 0);
                api->timeout_new(api, &now, &State::reconnect, self);
            }
            break;
        }
    }

    // Poll thread.
    static void reconnect(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
        // A timeout that has fired still exists until it is freed.
        api->timeout_free(timeout);
        // The group goes before its client, because freeing a client frees its groups as well and
        // would leave this pointer dangling.
        if (self->group) avahi_entry_group_free(self->group);
        self->group = nullptr;
        if (self->client) avahi_client_free(self->client);
        // Must be null while avahi_client_new runs: clientChanged() stores the new client only
        // then, and would otherwise go on to use the freed one.
        self->client = nullptr;
        int error = 0;
        self->client = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &State::clientChanged, self, &error);
        if (!self->client) log::line(self->tag + "DNS-SD advertisement not possible: " + avahi_strerror(error));
    }
};

AvahiServicePublisher::AvahiServicePublisher(Service service, std::string logTag) : state_(std::make_unique<State>()) {
    state_->service = std::move(service);
    state_->tag = std::move(logTag);
    state_->poll = avahi_threaded_poll_new();
    // Without a poll the object stays inert: the other methods and the destructor test for this
    // null first.
    if (!state_->poll) return;
    int error = 0;
    // NO_FAIL: the client waits for a daemon that is not there, and
    // reconnects to one that restarts, instead of failing for good.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AVAHI_CLIENT_NO_FAIL,
                                           &State::clientChanged, state_.get(), &error);
    if (!client) {
        log::line(state_->tag + "DNS-SD advertisement not possible: " + avahi_strerror(error));
        // The callback may have stored a client during the failed call, so the pointer is cleared
        // again.
        state_->client = nullptr;
        return;
    }
    state_->client = client;
    // Started last: until then no other thread exists, so the state can be filled without the
    // lock.
    avahi_threaded_poll_start(state_->poll);
}

AvahiServicePublisher::~AvahiServicePublisher() {
    if (!state_->poll) return;
    // Joins the poll's thread, so no callback can run during the frees below and no lock is
    // needed. The poll goes last because the client's watches and timeouts live in it.
    avahi_threaded_poll_stop(state_->poll);
    // Freeing the group withdraws the advertisement (the daemon sends the goodbye).
    if (state_->group) avahi_entry_group_free(state_->group);
    if (state_->client) avahi_client_free(state_->client);
    avahi_threaded_poll_free(state_->poll);
}

bool AvahiServicePublisher::isRunning() const {
    if (!state_->poll) return false;
    avahi_threaded_poll_lock(state_->poll);
    // Also true while the client is only waiting for a daemon.
    const bool running = state_->client != nullptr;
    avahi_threaded_poll_unlock(state_->poll);
    return running;
}

void AvahiServicePublisher::update(std::vector<std::pair<std::string, std::string>> txt,
                                   std::optional<int> interfaceIndex) {
    if (!state_->poll) return;
    // Holds off the poll's thread, so that no callback sees a half-changed service. Must not be
    // called on that thread.
    avahi_threaded_poll_lock(state_->poll);
    state_->update(std::move(txt), interfaceIndex);
    avahi_threaded_poll_unlock(state_->poll);
}

} // namespace pravex::avahi
