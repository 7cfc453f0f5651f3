/*
 * Opens, replaces and drops a single network connection, and passes its state changes to one
 * handler. Opening closes the old connection first, and both steps raise a counter; the new
 * connection's callback keeps the value it was given, and a report whose value no longer matches
 * is discarded.
 */
#include "transport/connection_lifecycle.hpp"

namespace pravex {

ConnectionLifecycle::ConnectionLifecycle(std::string queueLabel,
                                         std::shared_ptr<net::NetworkConnectionFactory> connectionFactory,
                                         StateHandler onState)
    : queue_(std::move(queueLabel)), connectionFactory_(std::move(connectionFactory)), onState_(std::move(onState)) {}

ConnectionLifecycle::~ConnectionLifecycle() {
    queue_.sync([this] {
        if (connection_) connection_->cancel();
        connection_.reset();
    });
}

bool ConnectionLifecycle::open(std::weak_ptr<const void> owner, const std::string& host, std::uint16_t port,
                               net::ConnectionParameters parameters) {
    // Runs before the port check, so a refused port still costs the caller the previous
    // connection.
    close();
    owner_ = std::move(owner);
    std::optional<std::uint16_t> endpointPort = connectionFactory_->makeEndpointPort(port);
    if (!endpointPort) return false;
    parameters.includePeerToPeer = false;
    parameters.allowLocalEndpointReuse = true;
    connection_ = connectionFactory_->makeConnection(host, *endpointPort, parameters);
    if (!connection_) return false;
    // Closing has already raised the counter: a first open ends at 2, the next at 4, so a late
    // report carrying 2 fails the comparison.
    const std::uint64_t generation = ++generation_;
    connection_->setStateUpdateHandler([this, owner = owner_, generation](const net::ConnectionState& state) {
        if (const auto alive = owner.lock()) handleState(generation, state);
    });
    connection_->start(queue_);
    return true;
}

void ConnectionLifecycle::close() {
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    // Guarded completions compare only this number, so resetting the pointer alone would not
    // silence them.
    ++generation_;
    ready_ = false;
}

// Leaves the generation unchanged, which lets the cancelled report through handleState().
void ConnectionLifecycle::cancel() {
    if (connection_) connection_->cancel();
    ready_ = false;
}

void ConnectionLifecycle::handleState(std::uint64_t generation, const net::ConnectionState& state) {
    if (generation != generation_ || !connection_) return;
    switch (state.kind) {
    case net::ConnectionState::Kind::ready:
        ready_ = true;
        onState_(true, std::nullopt);
        break;
    case net::ConnectionState::Kind::failed:
        ready_ = false;
        // The fallback keeps a failure without details distinguishable from a cancellation, which
        // carries no error.
        onState_(false, state.error ? *state.error : Error::generic("NetworkConnectionError", 0));
        break;
    case net::ConnectionState::Kind::cancelled:
        ready_ = false;
        onState_(false, std::nullopt);
        break;
    case net::ConnectionState::Kind::setup:
    case net::ConnectionState::Kind::preparing:
    case net::ConnectionState::Kind::waiting:
        break;
    }
}

} // namespace pravex
