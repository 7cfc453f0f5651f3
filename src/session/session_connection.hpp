#pragma once
// The connection to the receiver: the hosts to try (the one asked for and
// its alternates, in order, without repeats), one attempt at a time through
// the stream transport, the hello and its 5 s time limit, and after a
// failure a new attempt 2 s later, on the next host when the one that
// failed never completed a handshake.
//
// Threads: every operation, delayed step and callback runs on the main
// queue. The hello's time limit and the delayed reconnect hold the
// SessionIdentity of the session they were made for and do nothing once it
// has ended.
//
// States: not maintained (before connect, after a stop or a refusal), or
// maintained with an attempt under way (attemptConnection) or a reconnect
// pending (retryLater until the attempt begins). A failure reported twice
// (not ready, then the error) while a reconnect is pending is one failure:
// reconnectPending() says so.
//
// Calls back, synchronously on the main queue, none of them null:
// sessionState and videoTransportMode when it needs them; helloUnanswered
// when the receiver took the connection but did not answer the hello in
// time (reason kHelloTimeoutReason); changed after every assignment of a
// published field.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/main_queue.hpp"
#include "protocol/network_protocol.hpp"
#include "session/session_identity.hpp"
#include "session/session_state.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex {

class SessionConnection {
public:
    // A receiver that takes the connection but never answers the hello gets
    // as long as a silent receiver during a session.
    static constexpr std::chrono::seconds kHelloTimeout{5};
    static constexpr std::string_view kHelloTimeoutReason = "receiver did not answer the hello";
    static constexpr std::chrono::seconds kReconnectDelay{2};

    struct Hooks {
        std::function<const SessionState&()> sessionState;
        std::function<NetworkProtocol::VideoTransportMode()> videoTransportMode;
        std::function<void(const std::string& reason)> helloUnanswered;
        std::function<void()> changed;
    };

    SessionConnection(MainQueue& mainQueue, TransportServiceInterface& transport, const SessionSequence& sessions,
                      Hooks hooks);

    // The user's connect: these hosts, from the first, on this port.
    void maintain(const std::string& primaryHost, const std::vector<std::string>& alternateHosts, std::uint16_t port);
    // The user's stop, or a refusal: no more attempts; stop() also forgets the hosts.
    void giveUp() { shouldMaintain_ = false; }
    void stop();

    // Asks the transport to connect to the current host.
    void attemptConnection();
    // Whether a transport report is about the connection asked for last.
    bool isCurrent(std::uint64_t connection) const { return connection == transportConnection_; }
    // The connection is ready: says hello and starts the hello's time limit.
    void sayHello(const std::string& senderName, std::int64_t targetWidth, std::int64_t targetHeight);
    // The receiver accepted: a failure from now on retries this host first.
    void handshakeCompleted() { currentHostCompletedHandshake_ = true; }
    // After a failure: moves to the next host unless this one completed its
    // handshake, and attempts again in 2 s while the connection is maintained.
    void retryLater(const std::string& reason);
    bool reconnectPending() const { return reconnectScheduled_; }

    static std::vector<std::string> orderedUniqueHosts(const std::string& primaryHost,
                                                       const std::vector<std::string>& alternateHosts);

    // Where the pointer's datagrams go: the current host (the receiver's
    // host when there is none) and the port.
    std::pair<std::string, std::uint16_t> currentTarget() const;
    bool maintains() const { return shouldMaintain_; }
    const std::string& receiverHost() const { return receiverHost_; }
    const std::string& configuredEndpointSummary() const { return configuredEndpointSummary_; }
    const std::vector<std::string>& desiredHosts() const { return desiredHosts_; }
    std::int64_t currentHostIndex() const { return currentHostIndex_; }
    std::uint16_t port() const { return port_; }

private:
    bool hasCurrentHost() const {
        return currentHostIndex_ >= 0 && currentHostIndex_ < static_cast<std::int64_t>(desiredHosts_.size());
    }
    void rotateToAlternateHost(const std::string& reason);

    MainQueue& mainQueue_;
    TransportServiceInterface& transport_;
    const SessionSequence& sessions_;
    Hooks hooks_;
    std::vector<std::string> desiredHosts_;
    std::int64_t currentHostIndex_ = 0;
    std::uint16_t port_ = NetworkProtocol::kDefaultPort;
    bool shouldMaintain_ = false;
    bool currentHostCompletedHandshake_ = false;
    // A reconnect timer is armed and its attempt has not begun: the failure
    // that armed it may still report itself a second time (not ready, then
    // the error), which must not arm another or move to another host.
    bool reconnectScheduled_ = false;
    // The stream transport's number for the connection asked for last.
    std::uint64_t transportConnection_ = 0;
    std::string receiverHost_;
    std::string configuredEndpointSummary_ = "-";
};

} // namespace pravex
