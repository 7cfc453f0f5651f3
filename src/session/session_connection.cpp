/*
 * Keeps a list of receiver hosts with one of them current, asks the transport to connect to that
 * one, and after a failure chooses the host for the next try. maintain() only records the hosts
 * and port, so attemptConnection() must follow it, and sayHello() belongs after the transport
 * reports the connection ready. A failure goes through retryLater() and a delay back to
 * attemptConnection(). These steps share the host index, the maintain flag and the handshake flag,
 * which the delayed steps read when they fire rather than when they were scheduled.
 */
#include "session/session_connection.hpp"

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "session/published_field.hpp"

namespace pravex {

namespace {

std::string trimmed(const std::string& text) {
    // The parameter is unsigned char because std::isspace is undefined for negative values, which
    // a plain char can hold.
    auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    // base() turns the reverse hit into the position just past the last non-blank. For " ab "
    // first is 1 and last is 3, which gives "ab"; for blank text first is the end and last the
    // beginning, so the result is empty.
    auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

} // namespace

SessionConnection::SessionConnection(MainQueue& mainQueue, TransportServiceInterface& transport,
                                     const SessionSequence& sessions, Hooks hooks)
    : mainQueue_(mainQueue), transport_(transport), sessions_(sessions), hooks_(std::move(hooks)) {}

std::vector<std::string> SessionConnection::orderedUniqueHosts(const std::string& primaryHost,
                                                               const std::vector<std::string>& alternateHosts) {
    std::vector<std::string> out;
    auto consider = [&out](const std::string& host) {
        std::string t = trimmed(host);
        // Repeats are found after trimming but with case kept: "a", " a" and "A" become "a" and
        // "A".
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
        out.push_back(std::move(t));
    };
    consider(primaryHost);
    for (const auto& host : alternateHosts)
        consider(host);
    return out;
}

void SessionConnection::maintain(const std::string& primaryHost, const std::vector<std::string>& alternateHosts,
                                 std::uint16_t port) {
    desiredHosts_ = orderedUniqueHosts(primaryHost, alternateHosts);
    currentHostIndex_ = 0;
    port_ = port;
    shouldMaintain_ = true;
    currentHostCompletedHandshake_ = false;
    // Without a usable host the field shows the primary as it was given, and attemptConnection()
    // then returns without connecting.
    publish(receiverHost_, desiredHosts_.empty() ? primaryHost : desiredHosts_.front(), hooks_.changed);
}

void SessionConnection::stop() {
    shouldMaintain_ = false;
    reconnectScheduled_ = false;
    desiredHosts_.clear();
    currentHostIndex_ = 0;
    currentHostCompletedHandshake_ = false;
}

void SessionConnection::attemptConnection() {
    // Cleared before connecting, so that a failure of this attempt counts as a new one and not as
    // the second report of the last.
    reconnectScheduled_ = false;
    if (!hasCurrentHost()) return;
    const std::string host = desiredHosts_[static_cast<std::size_t>(currentHostIndex_)];
    publish(receiverHost_, host, hooks_.changed);
    publish(configuredEndpointSummary_,
            fmt::format("{}:{} [{}]", host, port_, upper(NetworkProtocol::toString(hooks_.videoTransportMode()))),
            hooks_.changed);
    transportConnection_ = transport_.connect(host, port_);
}

void SessionConnection::sayHello(const std::string& senderName, std::int64_t targetWidth, std::int64_t targetHeight) {
    transport_.sendHello(senderName, hooks_.videoTransportMode(), targetWidth, targetHeight);
    mainQueue_.asyncAfter(kHelloTimeout, [this, session = sessions_.current()] {
        if (!session.isCurrent()) return;
        // An answer does not cancel this timer; the state check makes it do nothing once the
        // session has moved past waitingForAck.
        if (!shouldMaintain_ || !hooks_.sessionState().is(SessionState::Kind::waitingForAck)) return;
        log::linef("[Sender] No answer to the hello from {} within {} s", receiverHost_, kHelloTimeout.count());
        hooks_.helloUnanswered(std::string(kHelloTimeoutReason));
    });
}

void SessionConnection::retryLater(const std::string& reason) {
    // The flag is read before it is cleared. A host that had completed its handshake is tried
    // again, and if that try fails before a handshake, the next call moves on.
    if (!currentHostCompletedHandshake_) rotateToAlternateHost(reason);
    currentHostCompletedHandshake_ = false;

    if (!shouldMaintain_ || !hasCurrentHost()) return;
    reconnectScheduled_ = true;
    mainQueue_.asyncAfter(kReconnectDelay, [this, session = sessions_.current()] {
        if (session.isCurrent() && shouldMaintain_) attemptConnection();
    });
}

void SessionConnection::rotateToAlternateHost(const std::string& reason) {
    if (desiredHosts_.size() < 2) return;
    // Wraps around: with 3 hosts, index 2 is followed by (2 + 1) % 3 = 0.
    currentHostIndex_ = (currentHostIndex_ + 1) % static_cast<std::int64_t>(desiredHosts_.size());
    log::linef("[Sender] Retrying via alternate receiver path {}:{} after {}",
               desiredHosts_[static_cast<std::size_t>(currentHostIndex_)], port_, reason);
}

std::pair<std::string, std::uint16_t> SessionConnection::currentTarget() const {
    return {hasCurrentHost() ? desiredHosts_[static_cast<std::size_t>(currentHostIndex_)] : receiverHost_, port_};
}

} // namespace pravex
