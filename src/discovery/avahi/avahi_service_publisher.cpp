#include "discovery/avahi/avahi_service_publisher.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "base/log.hpp"
#include "discovery/avahi/avahi_handles.hpp"
#include "discovery/discovery_rules.hpp"

namespace pravex::avahi {

struct AvahiServicePublisher::State {
    Service service;
    std::string tag;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    // Poll thread (or before the poll runs).
    void publish(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, &State::groupChanged, this);
        if (!group) {
            log::line(tag + "DNS-SD advertisement failed: " + avahi_strerror(avahi_client_errno(c)));
            return;
        }
        AvahiStringList* txt = nullptr;
        const auto data = encodeTxtRecordData(service.txt);
        for (std::size_t i = 0; i < data.size();) {
            const std::size_t length = data[i++];
            txt = avahi_string_list_add_arbitrary(txt, data.data() + i, length);
            i += length;
        }
        txt = avahi_string_list_reverse(txt);
        const int rc = avahi_entry_group_add_service_strlst(
            group, service.interfaceIndex ? AvahiIfIndex(*service.interfaceIndex) : AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
            AvahiPublishFlags(0), service.name.c_str(), withoutTrailingDot(service.type).c_str(), nullptr, nullptr,
            service.port, txt);
        avahi_string_list_free(txt);
        if (rc == AVAHI_ERR_COLLISION) return rename();
        if (rc < 0 || avahi_entry_group_commit(group) < 0) {
            log::line(tag + "DNS-SD advertisement failed: " + avahi_strerror(avahi_client_errno(c)));
        }
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(service.name.c_str());
        log::line(tag + "DNS-SD name \"" + service.name + "\" is taken; advertising as \"" + alternative + "\"");
        service.name = alternative;
        avahi_free(alternative);
        avahi_entry_group_reset(group);
        publish(client);
    }

    static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            log::line(self->tag + "Advertising \"" + self->service.name + "\" over DNS-SD on port " +
                      std::to_string(self->service.port));
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            self->rename();
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            log::line(self->tag + "DNS-SD advertisement failed: " + avahi_strerror(avahi_client_errno(self->client)));
        }
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (!self->client) self->client = c; // the first call comes from within avahi_client_new
        if (state == AVAHI_CLIENT_S_RUNNING) {
            self->publish(c);
        } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            if (self->group) avahi_entry_group_reset(self->group);
        } else if (state == AVAHI_CLIENT_FAILURE) {
            log::line(self->tag + "DNS-SD daemon lost: " + avahi_strerror(avahi_client_errno(c)));
        }
    }
};

AvahiServicePublisher::AvahiServicePublisher(Service service, std::string logTag) : state_(std::make_unique<State>()) {
    state_->service = std::move(service);
    state_->tag = std::move(logTag);
    state_->poll = avahi_threaded_poll_new();
    if (!state_->poll) return;
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AvahiClientFlags(0),
                                           &State::clientChanged, state_.get(), &error);
    if (!client) {
        log::line(state_->tag + "DNS-SD advertisement not possible: " + avahi_strerror(error));
        state_->client = nullptr;
        return;
    }
    state_->client = client;
    avahi_threaded_poll_start(state_->poll);
}

AvahiServicePublisher::~AvahiServicePublisher() {
    if (!state_->poll) return;
    avahi_threaded_poll_stop(state_->poll);
    // Freeing the group withdraws the advertisement (the daemon sends the goodbye).
    if (state_->group) avahi_entry_group_free(state_->group);
    if (state_->client) avahi_client_free(state_->client);
    avahi_threaded_poll_free(state_->poll);
}

bool AvahiServicePublisher::isRunning() const { return state_->client != nullptr; }

} // namespace pravex::avahi
