/*
 * Drives connections made by the asio factory against plain loopback sockets that the tests
 * operate with system calls. The test thread calls a connection inside queue.sync, and the
 * handlers turn state changes and completions into short strings in a recorder. The test thread
 * then waits for a string by its prefix; a wait that times out yields an empty string, which fails
 * the comparison after it. Strings stay recorded until cleared, so a test that opens several
 * connections clears the recorder before the next one. The last tests need no socket: they check
 * the port limits and the error texts.
 */
#include "net/asio/asio_network_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/serial_queue.hpp"
#include "net/network_error.hpp"

namespace pravex::net {
namespace {

using namespace std::chrono_literals;

// Generous: these wait for events that normally take microseconds, and only
// bound a hang on a loaded machine.
constexpr auto kWait = 20s;

// Sole owner of a file descriptor: it can be moved but not copied, and -1 stands for none.
// Resetting one before the end of a test is how the tests make a peer close or free a port.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so its destructor does not close the descriptor that now belongs
    // here.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // The descriptor held so far is closed first; overwriting it would leak it.
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        // Zero is a valid descriptor, so only negative values are skipped. Setting -1 afterwards
        // makes a second reset, or the destructor after a reset, do nothing instead of closing a
        // number that may have been reused.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A negative descriptor means the setup failed, and the port is then still 0. The port is in host
// byte order.
struct Listener {
    Fd fd;
    std::uint16_t port = 0;
};

// A listening (TCP) or bound (UDP) socket on the loopback address of the family.
Listener bindLoopback(int family, int type, int backlog = 16) {
    Listener l;
    l.fd = Fd(::socket(family, type, 0));
    if (l.fd.get() < 0) return l;
    // Large enough for either family. It is zeroed, so the port stays 0 and bind lets the kernel
    // pick a free one; getsockname then reads back which one it was.
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        l.fd.reset();
        return l;
    }
    // Only stream sockets listen; a datagram socket can receive as soon as it is bound.
    if (type == SOCK_STREAM && ::listen(l.fd.get(), backlog) != 0) {
        l.fd.reset();
        return l;
    }
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    l.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return l;
}

// False when the wait runs out. poll also reports a hangup or an error without being asked, so a
// closed stream counts as readable and the read that follows finds the end.
bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
}

Fd acceptOne(const Listener& l) {
    // Waiting first bounds the accept, which would otherwise block for good if the connection
    // never came. The caller gets an empty Fd instead and must check it.
    if (!waitReadable(l.fd.get())) return Fd();
    return Fd(::accept(l.fd.get(), nullptr, nullptr));
}

// Returns fewer than n bytes when the stream ends, fails or stays silent for kWait. The wait
// starts anew before each read, so it bounds the silence, not the whole transfer.
std::string readExactly(int fd, std::size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        if (!waitReadable(fd)) break;
        // Never asks for more than is still missing, so bytes beyond n stay in the socket for the
        // next reader.
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// Collects what the connection reports on its queue; the test waits for it.
class Recorder {
public:
    // Notifies under the lock: a waiter that sees the event may end the
    // test and destroy the recorder as soon as it has the lock.
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Waits until an event starting with prefix has been recorded; returns it.
    std::string waitFor(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        std::string found;
        // The predicate is tested before any waiting, so an event recorded earlier is found at
        // once. The search runs from the oldest event: with "sent:1" and later "sent:10" recorded,
        // the prefix "sent:1" gives the former. On a timeout found stays empty.
        changed_.wait_for(lock, kWait, [&] {
            for (const auto& e : events_) {
                if (e.rfind(prefix, 0) == 0) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::string> events() {
        // Hands out a copy, so that callers can walk through it while the queue goes on recording.
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool any(const std::string& prefix) {
        for (const auto& e : events())
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
    void clear() {
        // Without this a second connection in the same test would seem ready at once, because
        // waitFor would find the "state:ready" of the first.
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The part after "state:" in a recorded event. A failure carries domain, code and text, so a
// refused connection on Linux gives "failed:POSIXError:111:Connection refused". The failed state
// must hold an error, as it is dereferenced here.
std::string stateName(const ConnectionState& s) {
    switch (s.kind) {
    case ConnectionState::Kind::setup:
        return "setup";
    case ConnectionState::Kind::preparing:
        return "preparing";
    case ConnectionState::Kind::waiting:
        return "waiting";
    case ConnectionState::Kind::ready:
        return "ready";
    case ConnectionState::Kind::failed:
        return "failed:" + s.error->domain() + ":" + std::to_string(s.error->code()) + ":" + s.error->description();
    case ConnectionState::Kind::cancelled:
        return "cancelled";
    }
    return "?";
}

// Gives each test a recorder and a serial queue, with helpers that call the connection on that
// queue and record what comes back. The helpers return once the call is made, not when it
// completes; the test waits for the completion through the recorder.
class AsioNetworkConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<NetworkConnection> start(const std::string& host, std::uint16_t port,
                                             ConnectionParameters parameters = ConnectionParameters::tcp(true, true),
                                             std::chrono::nanoseconds timeout = 5s) {
        // The factory is gone when start returns, so the connection must work without it.
        AsioNetworkConnectionFactory factory(timeout);
        auto connection = factory.makeConnection(host, port, parameters);
        // Set before start, so that the first state, preparing, is recorded too.
        connection->setStateUpdateHandler([this](const ConnectionState& s) {
            // An assertion is not made here; the marker stays in the recorder until TearDown looks
            // for it. A test that clears the recorder drops the markers recorded before that.
            if (!queue.isCurrent()) recorder.add("off-queue");
            recorder.add("state:" + stateName(s));
        });
        queue.sync([&] { connection->start(queue); });
        return connection;
    }

    // Runs on the queue, as the connection's owner would.
    void send(const std::shared_ptr<NetworkConnection>& c, std::string text, const std::string& tag) {
        queue.sync([&] {
            // Records "sent:1" on success and, for example, "sent:1:Connection refused" on
            // failure, so comparing the whole string also checks that there was no error.
            c->send(Bytes::copyOf(text), [this, tag](std::optional<Error> error) {
                if (!queue.isCurrent()) recorder.add("off-queue");
                recorder.add("sent:" + tag + (error ? ":" + error->description() : ""));
            });
        });
    }
    void receive(const std::shared_ptr<NetworkConnection>& c, const std::string& tag) {
        queue.sync([&] {
            // With a minimum of 1 the receive completes on the first bytes to arrive. The event is
            // "received:a:world" for data and "received:b::complete" for an end without data,
            // where the content between the colons is empty.
            c->receive(1, kMaximumReceiveLength,
                       [this, tag](std::optional<Bytes> content, bool isComplete, std::optional<Error> error) {
                           if (!queue.isCurrent()) recorder.add("off-queue");
                           recorder.add("received:" + tag + ":" + (content ? content->str() : "") +
                                        (isComplete ? ":complete" : "") + (error ? ":" + error->description() : ""));
                       });
        });
    }

    void TearDown() override {
        for (const auto& e : recorder.events())
            EXPECT_NE(e, "off-queue");
    }

    // The queue goes first: its thread may still report to the recorder.
    Recorder recorder;
    SerialQueue queue{"test.net.connection"};
};

// The host forms cover an IPv4 literal, a name, an IPv6 literal and the bracketed form. For
// "localhost" only the IPv4 address has a listener, so the connection must end up there whatever
// else the name resolves to.
TEST_F(AsioNetworkConnectionTest, TcpExchangesBytesAndSeesThePeerClose) {
    struct Case {
        int family;
        const char* host;
    };
    for (const Case& c :
         {Case{AF_INET, "127.0.0.1"}, Case{AF_INET, "localhost"}, Case{AF_INET6, "::1"}, Case{AF_INET6, "[::1]"}}) {
        SCOPED_TRACE(c.host);
        Listener listener = bindLoopback(c.family, SOCK_STREAM);
        // Only a missing IPv6 loopback is skipped; a failed IPv4 listener goes on to the assertion
        // below.
        if (listener.fd.get() < 0 && c.family == AF_INET6) {
            std::printf("no IPv6 loopback here: %s not tried\n", c.host);
            continue;
        }
        ASSERT_GE(listener.fd.get(), 0);
        recorder.clear();
        auto connection = start(c.host, listener.port);
        Fd peer = acceptOne(listener);
        ASSERT_GE(peer.get(), 0);
        ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");

        send(connection, "hello", "1");
        EXPECT_EQ(recorder.waitFor("sent:1"), "sent:1");
        EXPECT_EQ(readExactly(peer.get(), 5), "hello");

        receive(connection, "a");
        ASSERT_EQ(::write(peer.get(), "world", 5), 5);
        EXPECT_EQ(recorder.waitFor("received:a"), "received:a:world");

        // The receive is already pending when the peer closes, so the end of the stream must
        // complete it: no content, complete, and no error.
        receive(connection, "b");
        peer.reset();
        EXPECT_EQ(recorder.waitFor("received:b"), "received:b::complete");
        queue.sync([&] { connection->cancel(); });
    }
}

// Our end of a TCP connection to the peer accepted as `peer`, found among
// this process's descriptors; -1 when none matches.
int ownEndOf(int peer) {
    // The remote address as the peer sees it is the local address of our end, so that is what the
    // descriptors are compared with. The result is only borrowed: the connection still owns it and
    // it must not be closed.
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    if (::getpeername(peer, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return -1;
    // Both ports are in network byte order, so they compare without conversion.
    const auto portOf = [](const sockaddr_storage& a) {
        return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
    };
    // Starts after the three standard streams. Numbers that are not open, or are not stream
    // sockets, drop out at the SO_TYPE query below.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd == peer) continue;
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (local.ss_family == remote.ss_family && portOf(local) == portOf(remote)) return fd;
    }
    return -1;
}

TEST_F(AsioNetworkConnectionTest, TcpOptionsAreSetOnTheSocketItself) {
    // Both values are tried, because a connection that set the options regardless would pass with
    // true alone.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "asked for" : "not asked for");
        Listener listener = bindLoopback(AF_INET, SOCK_STREAM);
        ASSERT_GE(listener.fd.get(), 0);
        recorder.clear();
        auto connection = start("127.0.0.1", listener.port, ConnectionParameters::tcp(on, on));
        Fd peer = acceptOne(listener);
        ASSERT_GE(peer.get(), 0);
        ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");
        const int own = ownEndOf(peer.get());
        ASSERT_GE(own, 0);
        int noDelay = -1, keepAlive = -1;
        socklen_t size = sizeof(int);
        ASSERT_EQ(::getsockopt(own, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        // getsockopt writes the length back through this variable, so it is set again before the
        // next call.
        size = sizeof(int);
        ASSERT_EQ(::getsockopt(own, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &size), 0);
        EXPECT_EQ(noDelay != 0, on);
        EXPECT_EQ(keepAlive != 0, on);
        // The stream's bound on unsent bytes holds whatever was asked for.
        int unsentMark = -1;
        size = sizeof(int);
        ASSERT_EQ(::getsockopt(own, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentMark, &size), 0);
        EXPECT_EQ(unsentMark, static_cast<int>(kStreamUnsentLowWatermark));
        queue.sync([&] { connection->cancel(); });
    }
}

TEST_F(AsioNetworkConnectionTest, RefusedPortFailsWithTheSystemText) {
    // A port that was just free: bound, then closed without listening.
    Listener probe = bindLoopback(AF_INET, SOCK_STREAM);
    // Read before the reset, which closes the socket and leaves the port without a listener.
    std::uint16_t port = probe.port;
    probe.fd.reset();
    auto connection = start("127.0.0.1", port);
    EXPECT_EQ(recorder.waitFor("state:failed"),
              "state:failed:POSIXError:" + std::to_string(ECONNREFUSED) + ":Connection refused");
    // An empty call on the serial queue returns after the work queued before it, so a ready state
    // reported behind the failure would be recorded by now.
    queue.sync([] {});
    EXPECT_FALSE(recorder.any("state:ready"));
}

TEST_F(AsioNetworkConnectionTest, SetupWithoutAnswerFailsAfterTheConnectTimeout) {
    // A listener whose accept queue is full drops further connection
    // requests, so the handshake never completes.
    Listener listener = bindLoopback(AF_INET, SOCK_STREAM, /*backlog=*/0);
    ASSERT_GE(listener.fd.get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    std::vector<Fd> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        // Non-blocking, so that connect returns at once and poll can tell the outcome: writable
        // means an answer came, and 300 ms without one means the request was dropped.
        Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd p{filler.get(), POLLOUT, 0};
        full = ::poll(&p, 1, 300) == 0; // no answer: the queue is full
        // The fillers stay open until the test ends; closing them here could make room in the
        // accept queue.
        fillers.push_back(std::move(filler));
    }
    ASSERT_TRUE(full) << "could not fill the accept queue";

    // Uses 200 ms instead of the default 5 s, so the timeout under test comes quickly.
    auto connection = start("127.0.0.1", listener.port, ConnectionParameters::tcp(true, true), 200ms);
    EXPECT_EQ(recorder.waitFor("state:failed"),
              "state:failed:POSIXError:" + std::to_string(ETIMEDOUT) + ":Connection timed out");
}

TEST_F(AsioNetworkConnectionTest, SendsKeepTheirOrderAndCompleteOnceEach) {
    Listener listener = bindLoopback(AF_INET, SOCK_STREAM);
    auto connection = start("127.0.0.1", listener.port);
    // Queued before ready: they wait for the connection.
    std::string expected;
    // Three parts of 3 MiB and the closing "!" make 9437185 bytes. Each part repeats its own
    // letter, so parts that were swapped or mixed show up in the comparison.
    const std::size_t big = 3 * 1024 * 1024;
    for (int i = 0; i < 3; ++i) {
        std::string part(big, static_cast<char>('a' + i));
        expected += part;
    }
    queue.sync([&] {
        connection->batch([&] {
            for (int i = 0; i < 3; ++i) {
                std::string part(big, static_cast<char>('a' + i));
                connection->send(Bytes::copyOf(part), [this, i](std::optional<Error> error) {
                    recorder.add("sent:" + std::to_string(i) + (error ? ":error" : ""));
                });
            }
            // A send may come without a completion handler; its byte must still arrive last.
            connection->send(Bytes::copyOf("!"), nullptr);
        });
    });
    Fd peer = acceptOne(listener);
    ASSERT_GE(peer.get(), 0);
    // The kernel buffers less than this: completions follow the reading.
    std::string got = readExactly(peer.get(), expected.size() + 1);
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not megabytes of text.
    EXPECT_TRUE(got == expected + "!") << "received " << got.size() << " bytes";
    recorder.waitFor("sent:2");
    std::vector<std::string> sent;
    for (const auto& e : recorder.events())
        if (e.rfind("sent:", 0) == 0) sent.push_back(e);
    // Comparing the whole list checks the order and also that no completion is missing or doubled.
    EXPECT_EQ(sent, (std::vector<std::string>{"sent:0", "sent:1", "sent:2"}));
}

TEST_F(AsioNetworkConnectionTest, CancelCompletesWhatIsPendingOnceAsCancelled) {
    Listener listener = bindLoopback(AF_INET, SOCK_STREAM);
    auto connection = start("127.0.0.1", listener.port);
    Fd peer = acceptOne(listener);
    ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");
    receive(connection, "pending");
    // Watches the lifetime without extending it: after the reset below, only the connection's own
    // pending work can keep it alive.
    std::weak_ptr<NetworkConnection> weak = connection;
    queue.sync([&] { connection->cancel(); });
    connection.reset(); // the owner may drop it at once
    EXPECT_EQ(recorder.waitFor("state:cancelled"), "state:cancelled");
    EXPECT_EQ(recorder.waitFor("received:pending"), "received:pending::Operation canceled");
    // Nothing keeps it alive once its work has ended.
    queue.sync([] {});
    EXPECT_TRUE(weak.expired());
    std::vector<std::string> expected = {"state:preparing", "state:ready", "state:cancelled",
                                         "received:pending::Operation canceled"};
    // The exact list shows that the pending receive completed once, after the cancelled state, and
    // that nothing else was reported.
    EXPECT_EQ(recorder.events(), expected);
}

TEST_F(AsioNetworkConnectionTest, AWriteErrorFailsTheConnectionOnceAndCancelsWhatWasQueued) {
    Listener listener = bindLoopback(AF_INET, SOCK_STREAM);
    auto connection = start("127.0.0.1", listener.port);
    Fd peer = acceptOne(listener);
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");
    // More than the socket buffers hold, so that the write is still under
    // way when the peer resets the stream; a second send waits behind it.
    send(connection, std::string(32 * 1024 * 1024, 'v'), "big");
    send(connection, "after", "queued");
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of an orderly end.
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    peer.reset(); // unread data and a zero linger: the peer answers with a reset

    const std::string failed = recorder.waitFor("state:failed");
    // Either error is accepted, since it depends on timing whether the connection meets the reset
    // itself or writes to a stream already broken by it.
    EXPECT_TRUE(failed == "state:failed:POSIXError:" + std::to_string(ECONNRESET) + ":Connection reset by peer" ||
                failed == "state:failed:POSIXError:" + std::to_string(EPIPE) + ":Broken pipe")
        << failed;
    EXPECT_EQ(recorder.waitFor("sent:queued"), "sent:queued:Operation canceled");
    // The send under way is also reported as cancelled; the system error appears only in the
    // failed state.
    EXPECT_EQ(recorder.waitFor("sent:big"), "sent:big:Operation canceled");
    // Sends after the failure are dropped: no completion, no second report.
    send(connection, "late", "late");
    // The first empty call waits for work already queued, the second for anything which that work
    // queued in turn.
    queue.sync([] {});
    queue.sync([] {});
    int failures = 0;
    for (const auto& e : recorder.events())
        failures += e.rfind("state:failed", 0) == 0;
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(recorder.any("sent:late"));
    EXPECT_FALSE(recorder.any("state:cancelled"));
}

TEST_F(AsioNetworkConnectionTest, ARefusedDatagramLeavesTheUdpConnectionReady) {
    // A port that was just free: nothing answers there, so the kernel
    // reports the refusal on a later send.
    Listener probe = bindLoopback(AF_INET, SOCK_DGRAM);
    std::uint16_t port = probe.port;
    probe.fd.reset();
    auto connection = start("127.0.0.1", port, ConnectionParameters::udp());
    ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");
    bool refused = false;
    // The refusal comes back after the datagram has left, so the first send can succeed and a
    // later one gets the error. Fifty tries bound the wait for it.
    for (int i = 0; i < 50 && !refused; ++i) {
        // A new tag for each try, because waitFor would otherwise return the result of an earlier
        // one.
        const std::string tag = std::to_string(i);
        send(connection, "QVCM", tag);
        refused = recorder.waitFor("sent:" + tag) == "sent:" + tag + ":Connection refused";
    }
    EXPECT_TRUE(refused);
    send(connection, "QVCM", "after");
    // Only the completion is required: this send may itself report a refusal caused by the one
    // before. What counts is that the connection has not failed.
    EXPECT_EQ(recorder.waitFor("sent:after").rfind("sent:after", 0), 0u);
    EXPECT_FALSE(recorder.any("state:failed"));
    queue.sync([&] { connection->cancel(); });
}

TEST_F(AsioNetworkConnectionTest, UdpSendsAndReceivesDatagrams) {
    Listener server = bindLoopback(AF_INET, SOCK_DGRAM);
    ASSERT_GE(server.fd.get(), 0);
    auto connection = start("127.0.0.1", server.port, ConnectionParameters::udp());
    ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");
    send(connection, "QVCM-datagram", "d");
    EXPECT_EQ(recorder.waitFor("sent:d"), "sent:d");

    ASSERT_TRUE(waitReadable(server.fd.get()));
    char buffer[64];
    // Receives the address the connection sends from, which the server needs for its reply.
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(server.fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A failed recvfrom returns -1, which as an unsigned length would be huge; it becomes an empty
    // string and fails the comparison.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "QVCM-datagram");

    receive(connection, "r");
    ASSERT_EQ(::sendto(server.fd.get(), "reply", 5, 0, reinterpret_cast<sockaddr*>(&from), fromLength), 5);
    EXPECT_EQ(recorder.waitFor("received:r"), "received:r:reply");
    queue.sync([&] { connection->cancel(); });
}

// Unsent, then unacknowledged plus unsent bytes of a socket, read directly.
std::pair<int, int> kernelQueueOf(int fd) {
    // If a query fails its value stays -1, which turns into a huge number in the unsigned
    // comparison and fails the test.
    int unsent = -1, queued = -1;
    ::ioctl(fd, SIOCOUTQNSD, &unsent);
    ::ioctl(fd, SIOCOUTQ, &queued);
    return {unsent, queued};
}

// The peer stops reading and the stream goes on sending: the kernel takes no
// more than the mark plus one write's overshoot of unsent bytes, a send
// completes only once the kernel has taken its last byte, and the rest waits
// in the connection until the peer reads again.
TEST_F(AsioNetworkConnectionTest, AStalledPeerLeavesAtMostTheMarkUnsentInTheKernel) {
    constexpr std::size_t kOvershoot = 64 * 1024;
    constexpr std::size_t kChunk = 16 * 1024;
    constexpr std::size_t kChunks = 512; // 8 MiB: far beyond what the peer's buffer takes unread
    Listener listener = bindLoopback(AF_INET, SOCK_STREAM);
    ASSERT_GE(listener.fd.get(), 0);
    auto connection = start("127.0.0.1", listener.port);
    Fd peer = acceptOne(listener);
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");
    const int own = ownEndOf(peer.get());
    ASSERT_GE(own, 0);

    // Touched on the queue only.
    std::size_t completed = 0;
    std::size_t mostUnsentSeen = 0;
    bool completedOutOfOrder = false;
    bool completedBeforeTaken = false;
    // Atomic because the test thread sets it while completions on the queue read it.
    std::atomic<bool> peerReads = false;
    // The completions capture a plain pointer: a shared one, stored in the connection's own
    // pending sends, would keep the connection alive.
    NetworkConnection* raw = connection.get();
    queue.sync([&] {
        for (std::size_t i = 0; i < kChunks; ++i) {
            // Each chunk is filled with its index modulo 251, so chunk 300 holds the value 49
            // throughout and the reader can tell where it belongs.
            raw->send(Bytes(std::vector<std::uint8_t>(kChunk, static_cast<std::uint8_t>(i % 251))),
                      [&, i, raw](std::optional<Error> error) {
                          // A failed send is not counted, so completed falls short of kChunks and
                          // "sent:all" is never recorded.
                          if (error) return;
                          // The completions so far must equal this send's index: the first to
                          // complete is number 0, the next number 1.
                          if (i != completed) completedOutOfOrder = true;
                          ++completed;
                          // Until the peer reads, everything completed so far is
                          // in the kernel: ours (sent or not) or the peer's
                          // receive queue.
                          int peerHolds = 0;
                          ::ioctl(peer.get(), FIONREAD, &peerHolds);
                          const KernelSendQueue q = raw->kernelSendQueue();
                          // After 10 completions, for example, 163840 bytes must be found in the
                          // peer's receive queue and our kernel queue together. Once the peer
                          // reads, bytes leave both, so the check no longer applies.
                          if (!peerReads && completed * kChunk > static_cast<std::size_t>(peerHolds) + q.queuedBytes)
                              completedBeforeTaken = true;
                          mostUnsentSeen = std::max<std::size_t>(mostUnsentSeen, q.unsentBytes);
                          if (completed == kChunks) recorder.add("sent:all");
                      });
        }
    });

    // Waits (without reading) until the kernel holds at least the mark unsent:
    // the peer's window is full and the connection has stopped writing.
    KernelSendQueue stalled;
    std::size_t completedWhenStalled = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The counters and the connection are read on the queue, where the completions change
        // them; between rounds the queue is free to go on sending.
        queue.sync([&] {
            stalled = connection->kernelSendQueue();
            completedWhenStalled = completed;
            mostUnsentSeen = std::max<std::size_t>(mostUnsentSeen, stalled.unsentBytes);
        });
        if (stalled.unsentBytes >= kStreamUnsentLowWatermark) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(stalled.unsentBytes, kStreamUnsentLowWatermark) << "the peer's window never filled";
    // The queued count includes the unsent bytes, so it can not be the smaller one.
    EXPECT_GE(stalled.queuedBytes, stalled.unsentBytes);

    // The connection reports what the socket itself says.
    queue.sync([&] {
        // Both readings are taken in one call on the queue, while the peer is stalled, so no
        // completion runs between them.
        const auto [unsent, queued] = kernelQueueOf(own);
        const KernelSendQueue reported = connection->kernelSendQueue();
        EXPECT_EQ(reported.unsentBytes, static_cast<std::uint64_t>(unsent));
        EXPECT_EQ(reported.queuedBytes, static_cast<std::uint64_t>(queued));
        mostUnsentSeen = std::max<std::size_t>(mostUnsentSeen, reported.unsentBytes);
    });
    queue.sync([&] {
        EXPECT_LE(mostUnsentSeen, kStreamUnsentLowWatermark + kOvershoot);
        EXPECT_FALSE(completedBeforeTaken);
    });
    // Shows that the stall was real: had all 512 sends completed unread, the limit on unsent bytes
    // would not have been put to the test.
    EXPECT_LT(completedWhenStalled, kChunks) << "the kernel took the whole stream unread";

    // The peer reads again: everything arrives, in order, and every send completes.
    peerReads = true;
    const std::string received = readExactly(peer.get(), kChunk * kChunks);
    ASSERT_EQ(received.size(), kChunk * kChunks);
    // Checks the first and last byte of each chunk, which reveals a swapped or shifted one. Chunk
    // 300 spans bytes 4915200 to 4931583, and both ends must be 49.
    for (std::size_t i = 0; i < kChunks; ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(received[i * kChunk]), i % 251) << i;
        ASSERT_EQ(static_cast<std::uint8_t>(received[(i + 1) * kChunk - 1]), i % 251) << i;
    }
    // The last completion may run after the reading has finished, so it is awaited before the
    // counters are checked.
    EXPECT_EQ(recorder.waitFor("sent:all"), "sent:all");
    queue.sync([&] {
        EXPECT_EQ(completed, kChunks);
        EXPECT_FALSE(completedOutOfOrder);
        EXPECT_LE(mostUnsentSeen, kStreamUnsentLowWatermark + kOvershoot);
        // 8 MiB acknowledged: the kernel has measured a delivery rate.
        const KernelSendQueue done = connection->kernelSendQueue();
        EXPECT_GT(done.deliveryRateBitsPerSecond, 0u);
        EXPECT_GE(done.acknowledgedBytes, kChunk * kChunks);
        connection->cancel();
    });
}

TEST_F(AsioNetworkConnectionTest, ADatagramConnectionHoldsNothingInAKernelQueue) {
    Listener receiver = bindLoopback(AF_INET, SOCK_DGRAM);
    ASSERT_GE(receiver.fd.get(), 0);
    auto connection = start("127.0.0.1", receiver.port, ConnectionParameters::udp());
    ASSERT_EQ(recorder.waitFor("state:ready"), "state:ready");
    queue.sync([&] {
        // Equal to a default-constructed value, so every field is compared and not just the byte
        // counts.
        EXPECT_EQ(connection->kernelSendQueue(), KernelSendQueue{});
        connection->cancel();
    });
}

// The result is an optional: 0 gives none, while 1 and 65535, the ends of the valid range, come
// back unchanged.
TEST(AsioNetworkConnectionFactory, RefusesPortZeroOnly) {
    AsioNetworkConnectionFactory factory;
    EXPECT_EQ(factory.makeEndpointPort(0), std::nullopt);
    EXPECT_EQ(factory.makeEndpointPort(1), 1);
    EXPECT_EQ(factory.makeEndpointPort(65535), 65535);
}

TEST(NetworkError, CarriesTheSystemText) {
    Error e = posixError(ECONNREFUSED);
    EXPECT_EQ(e.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(e.code(), ECONNREFUSED);
    EXPECT_EQ(e.description(), "Connection refused");
    // An error that arrives as a standard error code must give the system text as well, not only
    // one built from an errno value.
    EXPECT_EQ(errorFromSystem(std::make_error_code(std::errc::timed_out)).description(), "Connection timed out");
}

} // namespace
} // namespace pravex::net
