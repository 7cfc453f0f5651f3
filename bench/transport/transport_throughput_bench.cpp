// Stream transport throughput on loopback: 1 MiB video records through
// TransportService (serialization, the bounded queue, two sends in flight,
// the Asio connection) to a reader that only reads, next to a plain blocking
// send loop of the same record bytes on the same kind of socket.
//
// Usage: bench_transport_throughput [RECORDS [RUNS]]   (default 1000 3)
// Prints records/s and MB/s (10^6 bytes) of each run, the medians and the
// ratio of the medians.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "net/asio/asio_network_connection.hpp"
#include "protocol/binary_wire.hpp"
#include "transport/transport_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPayloadBytes = 1 << 20;

// Accepts one connection on 127.0.0.1 and reads until `expected` bytes have
// arrived (or the peer closes); records when the last byte came.
class Reader {
public:
    Reader() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Reader() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

    void start(std::size_t expected) {
        thread_ = std::thread([this, expected] {
            int fd = ::accept(listener_, nullptr, nullptr);
            std::vector<char> buffer(1 << 20);
            std::size_t total = 0;
            while (total < expected) {
                ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n <= 0) break;
                total += static_cast<std::size_t>(n);
            }
            finishedAt_ = Clock::now();
            received_ = total;
            ::close(fd);
        });
    }
    // Waits for the reader; returns the bytes it got.
    std::size_t join() {
        thread_.join();
        return received_;
    }
    Clock::time_point finishedAt() const { return finishedAt_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::size_t received_ = 0;
    Clock::time_point finishedAt_;
};

pravex::EncodedFrame makeFrame(std::uint64_t index) {
    pravex::EncodedFrame f;
    f.metadata.frameIndex = index;
    f.metadata.width = 3840;
    f.metadata.height = 2160;
    f.metadata.isKeyFrame = true;
    f.isKeyFrame = true;
    f.codec = pravex::VideoCodec::hevcAVCC;
    static const pravex::Bytes payload(std::vector<std::uint8_t>(kPayloadBytes, 0x5A));
    f.payload = payload;
    return f;
}

struct Result {
    double seconds = 0;
    std::size_t bytes = 0;
    std::size_t records = 0;
    std::uint64_t dropped = 0;
};

Result runTransport(std::size_t records) {
    // Frame indices keep one digit count, so that every record has the same
    // size, and stay off multiples of 30, which would write a line each.
    constexpr std::uint64_t kFirstIndex = 1'000'001;
    std::size_t recordBytes = pravex::BinaryFrameWire::serialize(makeFrame(kFirstIndex), true)->size();
    Reader reader;
    reader.start(recordBytes * records);

    auto service =
        std::make_shared<pravex::TransportService>(std::make_shared<pravex::net::AsioNetworkConnectionFactory>());
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    service->onStateChange = [&](bool c, std::uint64_t) {
        std::lock_guard lock(mutex);
        connected = c;
        changed.notify_all();
    };
    // The reader closes as soon as it has everything; errors after that are expected.
    auto done = std::make_shared<std::atomic<bool>>(false);
    service->onError = [done](const pravex::Error& e, std::uint64_t) {
        if (!*done) std::fprintf(stderr, "transport error: %s\n", e.description().c_str());
    };
    service->connect("127.0.0.1", reader.port());
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return connected; });
    }

    auto start = Clock::now();
    std::size_t sent = 0;
    std::uint64_t index = kFirstIndex;
    while (sent < records) {
        // Keep the queue fed but never full, so that nothing is dropped.
        auto s = service->debugSnapshot();
        if (s.pendingFrames >= 6) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        if (index % 30 == 0) ++index;
        service->sendVideoFrame(makeFrame(index++));
        ++sent;
    }
    std::size_t got = reader.join();
    *done = true;
    Result r;
    r.seconds = std::chrono::duration<double>(reader.finishedAt() - start).count();
    r.bytes = got;
    r.records = got / recordBytes;
    r.dropped = service->debugSnapshot().droppedVideoFrames;
    service->disconnect();
    service->debugSnapshot();
    return r;
}

Result runBlockingSocket(std::size_t records) {
    pravex::Bytes record = *pravex::BinaryFrameWire::serialize(makeFrame(1'000'001), true);
    Reader reader;
    reader.start(record.size() * records);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(reader.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    auto start = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint8_t* p = record.data();
        std::size_t left = record.size();
        while (left > 0) {
            ssize_t n = ::send(fd, p, left, 0);
            if (n <= 0) {
                std::perror("send");
                std::exit(1);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    std::size_t got = reader.join();
    ::close(fd);
    Result r;
    r.seconds = std::chrono::duration<double>(reader.finishedAt() - start).count();
    r.bytes = got;
    r.records = got / record.size();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<double> transportRates, socketRates;
    double recordMB = 0;
    for (int run = 0; run < runs; ++run) {
        Result t = runTransport(records);
        Result s = runBlockingSocket(records);
        recordMB = static_cast<double>(t.bytes) / static_cast<double>(std::max<std::size_t>(t.records, 1)) / 1e6;
        double tRate = static_cast<double>(t.records) / t.seconds;
        double sRate = static_cast<double>(s.records) / s.seconds;
        transportRates.push_back(tRate);
        socketRates.push_back(sRate);
        std::printf("run %d: TransportService %8.1f records/s %8.1f MB/s (%zu records, %llu dropped) | blocking socket "
                    "%8.1f records/s %8.1f MB/s\n",
                    run + 1, tRate, static_cast<double>(t.bytes) / t.seconds / 1e6, t.records,
                    static_cast<unsigned long long>(t.dropped), sRate, static_cast<double>(s.bytes) / s.seconds / 1e6);
    }
    double t = median(transportRates);
    double s = median(socketRates);
    std::printf("median: TransportService %.1f records/s (%.1f MB/s), blocking socket %.1f records/s (%.1f MB/s), "
                "ratio %.2f\n",
                t, t * recordMB, s, s * recordMB, t / s);
    return 0;
}
