/*
 * Drives a socket with asynchronous operations but looks synchronous to the test. A call starts
 * one operation and runs the client's own io_context on the calling thread until the handler sets
 * a flag or the time is up. No thread works in the background, so incoming data waits in the
 * socket until a read is called. Records consist of a four-byte big-endian length followed by the
 * body, which holds an envelope with a type, a sequence number and a payload.
 */
#pragma once
// A sender stand-in for loopback tests: raw Asio socket, records in and
// out, every wait bounded by a generous timeout so a broken receiver fails
// the test instead of hanging it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "network/receiver_messages.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::receiver::testing {

inline constexpr std::chrono::seconds kGenerousTimeout{20};

class TestClient {
public:
    // The handler writes to locals by reference. That works because runUntil() does not return
    // before the handler has run, even on a timeout.
    bool connect(const asio::ip::tcp::endpoint& endpoint) {
        bool done = false;
        std::error_code result;
        socket_.async_connect(endpoint, [&](std::error_code ec) {
            result = ec;
            done = true;
        });
        if (!runUntil(done)) return false;
        // Turns off Nagle's algorithm so that small records are not held back.
        if (!result) socket_.set_option(asio::ip::tcp::no_delay(true));
        return !result;
    }

    // A write error is dropped; the test notices it by a missing reply or a closed stream.
    void sendRaw(std::span<const std::uint8_t> bytes) {
        std::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }

    // The payload must hold a value. The returned time is taken after the record is built, just
    // before it is written.
    std::uint64_t sendEnvelope(NetworkProtocol::MessageType type, const Result<Bytes>& payload) {
        auto record = makeEnvelopeRecord(type, nextSequenceNumber_++, payload.value());
        std::uint64_t sentAt = uptimeNanoseconds();
        sendRaw(record.value().span());
        return sentAt;
    }

    void sendHello(const std::string& name = "Test Sender", std::int64_t width = 1280, std::int64_t height = 720) {
        HelloPayload hello;
        hello.senderName = name;
        hello.preferredVideoTransport = NetworkProtocol::VideoTransportMode::tcp;
        hello.targetWidth = width;
        hello.targetHeight = height;
        sendEnvelope(NetworkProtocol::MessageType::hello, encodeJSON(hello));
    }

    // Sends a sender heartbeat and returns its transmit timestamp.
    std::uint64_t sendHeartbeat() {
        HeartbeatPayload heartbeat;
        heartbeat.transmitTimestampNanoseconds = uptimeNanoseconds();
        // Built here rather than through sendEnvelope(), which would return its own, later time
        // instead of the one inside the payload.
        auto record = makeEnvelopeRecord(NetworkProtocol::MessageType::heartbeat, nextSequenceNumber_++,
                                         encodeJSON(heartbeat).value());
        sendRaw(record.value().span());
        return heartbeat.transmitTimestampNanoseconds;
    }

    // The next record's body; none on timeout, end of stream or error.
    std::optional<Bytes> readRecord() {
        std::uint8_t prefix[4];
        if (!readExactly(prefix, 4)) return std::nullopt;
        // The length covers the body only: the bytes 00 00 01 00 announce 256 more. A length of 0
        // gives an empty record, not a failure.
        std::vector<std::uint8_t> body(loadUInt32BE(prefix));
        if (!body.empty() && !readExactly(body.data(), body.size())) return std::nullopt;
        // Taken once the whole body is in; a failed read leaves the previous time.
        lastReadAt_ = uptimeNanoseconds();
        return Bytes(std::move(body));
    }

    std::optional<NetworkEnvelope> readEnvelope() {
        auto body = readRecord();
        if (!body) return std::nullopt;
        auto envelope = decodeNetworkEnvelope(body->span());
        // A record that does not decode looks the same to the caller as a timeout.
        if (!envelope) return std::nullopt;
        return *envelope;
    }

    // Skips records until one of the given type arrives.
    std::optional<NetworkEnvelope> readEnvelopeOfType(NetworkProtocol::MessageType type) {
        // The limit ends the search when the peer keeps sending records of other types.
        for (int i = 0; i < 1000; ++i) {
            auto envelope = readEnvelope();
            if (!envelope || envelope->type == type) return envelope;
        }
        return std::nullopt;
    }

    // True when the peer ends the stream (records still in flight are skipped).
    bool waitForClose() {
        std::vector<std::uint8_t> sink(4096);
        while (true) {
            bool done = false;
            std::error_code result;
            socket_.async_read_some(asio::buffer(sink), [&](std::error_code ec, std::size_t) {
                result = ec;
                done = true;
            });
            // The timeout starts anew with each read, so it limits silence, not the total time.
            if (!runUntil(done)) return false;
            // Any error counts as closed, a connection reset as well as a normal end.
            if (result) return true;
        }
    }

    void close() {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    std::uint64_t lastReadAt() const { return lastReadAt_; }

private:
    // async_read() finishes only with all n bytes or an error, so a stream that ends halfway gives
    // false.
    bool readExactly(std::uint8_t* data, std::size_t n) {
        bool done = false;
        std::error_code result;
        asio::async_read(socket_, asio::buffer(data, n), [&](std::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        return runUntil(done) && !result;
    }

    bool runUntil(bool& done) {
        // An io_context that ran out of work after the last operation stays stopped, and would run
        // nothing without this.
        io_.restart();
        auto deadline = std::chrono::steady_clock::now() + kGenerousTimeout;
        while (!done && std::chrono::steady_clock::now() < deadline)
            io_.run_one_until(deadline);
        if (done) return true;
        std::error_code ignored;
        // On a timeout the pending handler still refers to the caller's locals. Cancelling and
        // then running the context to its end makes it run now, before they go out of scope.
        socket_.cancel(ignored);
        io_.restart();
        io_.run();
        return false;
    }

    asio::io_context io_;
    // Declared after io_, which it needs when constructed and destroyed.
    asio::ip::tcp::socket socket_{io_};
    std::uint64_t nextSequenceNumber_ = 1;
    std::uint64_t lastReadAt_ = 0;
};

} // namespace pravex::receiver::testing
