#pragma once
// Advertises one service through the Avahi daemon (an entry group) until it
// is destroyed, which withdraws the advertisement. A name taken by another
// service is replaced by Avahi's alternative ("Name #2"). The client runs on
// a threaded poll of its own and outlives the daemon: when the daemon
// restarts, or the host name changes, the service (as last updated) is
// advertised again. Diagnostic lines say what happened.
//
// Threads: create and destroy on one thread; update() from any thread
// while the object lives. Nothing is called back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pravex::avahi {

class AvahiServicePublisher {
public:
    struct Service {
        std::string name;
        // Ending in "." or not ("_tessaly._tcp.").
        std::string type;
        std::uint16_t port = 0;
        // key, value; in this order.
        std::vector<std::pair<std::string, std::string>> txt;
        // Advertised on this interface only (its addresses alone are named); none: on every interface.
        std::optional<int> interfaceIndex;
    };

    // logTag starts each diagnostic line ("[Receiver] ").
    AvahiServicePublisher(Service service, std::string logTag);
    ~AvahiServicePublisher();
    AvahiServicePublisher(const AvahiServicePublisher&) = delete;
    AvahiServicePublisher& operator=(const AvahiServicePublisher&) = delete;

    // False when the system bus could not be reached (the line says why).
    // A daemon that is not running yet is waited for.
    bool isRunning() const;

    // Advertises this TXT record and interface from now on: the record is
    // replaced in place when the interface stays; otherwise the service is
    // withdrawn and advertised anew. Nothing happens when neither changed.
    void update(std::vector<std::pair<std::string, std::string>> txt, std::optional<int> interfaceIndex);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace pravex::avahi
