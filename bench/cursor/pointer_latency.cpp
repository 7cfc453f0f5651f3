// Pointer latency on a private X server: XTest motion on a virtual display
// to the arrival of its datagram at a receiver's socket, through the real
// pointer pipeline (XInput 2 raw events and X Present ticks waking the
// motion sampler over the main queue, the datagram link over loopback UDP).
// Prints p50, p95 and the maximum of the latency, the datagrams per second
// while the pointer moves continuously, and those while it rests.
//
//   pravex-pointer-latency --display :50 [--moves 200] [--seconds 3]
//
// bench/cursor/run.sh starts the server and runs it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "cursor/sender_cursor_motion_sampler.hpp"
#include "cursor/sender_cursor_refresh_driver.hpp"
#include "cursor/x11/x11_pointer_platform.hpp"
#include "cursor/x11/x11_refresh_platform.hpp"
#include "display/x11/x11_virtual_monitor_platform.hpp"
#include "net/asio/asio_network_connection.hpp"
#include "pointer/cursor_datagram.hpp"
#include "transport/cursor_datagram_transport_service.hpp"
#include "transport/transport_service.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

using namespace pravex;
using namespace std::chrono_literals;

namespace {

// One parsed datagram: its arrival on the uptimeNanoseconds clock, which main also uses for the
// sending time, and the normalized position it carried.
struct Arrival {
    std::uint64_t nanoseconds;
    double x, y;
};

// The receiver's side: a UDP socket on loopback, each datagram parsed as
// the receiver parses it and stamped on arrival.
class DatagramSink {
public:
    DatagramSink() {
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
        // port(). The thread starts last, when the socket is ready for run().
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~DatagramSink() {
        // The flag is set before the join so that run() can end, and the socket is closed only
        // after it, so the thread never reads from a closed descriptor.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, so the caller can search it while run() goes on adding.
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void run() {
        // recv gives up after 100 ms without data. That brings the loop back to its test of stop_
        // even when nothing arrives, and bounds the wait in the destructor.
        timeval timeout{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::uint8_t buffer[2048];
        while (!stop_) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            // Stamped before parsing and before waiting for the lock, so neither adds to the
            // latency.
            const std::uint64_t now = uptimeNanoseconds();
            auto parsed = receiver::parseCursorDatagram(std::span<const std::uint8_t>(buffer, std::size_t(n)));
            if (!parsed) continue;
            std::lock_guard lock(mutex_);
            arrivals_.push_back({now, parsed->state.normalizedX, parsed->state.normalizedY});
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

// Nearest rank: the smallest value with at least the share p of the values at or below it. For 200
// values, 0.50 takes index 99 and 1.0 takes index 199, the maximum. p has to be above 0, as ranks
// start at 1. No values give NAN.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(std::ceil(p * values.size())) - 1);
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    std::string display;
    int moves = 200;
    double seconds = 3;
    // Options are read in pairs of name and value. An unknown name is passed over with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--display") display = argv[i + 1];
        if (option == "--moves") moves = std::atoi(argv[i + 1]);
        if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    }
    log::Capture quiet; // the services' diagnostic lines are not the figures

    // The virtual display, made as the display bridge makes it.
    auto monitors = makeX11VirtualMonitorPlatform(display);
    if (!monitors->open().ok()) return std::fprintf(stderr, "no X server at %s\n", display.c_str()), 1;
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "PointerBench";
    auto id = monitors->createMonitor(descriptor, {1920, 1080, 60.0}, false, {});
    if (!id) return std::fprintf(stderr, "no virtual display: %s\n", id.error().description().c_str()), 1;
    // A connection of the benchmark's own, used to look up the monitor and later to inject the
    // motion, apart from those the pipeline opens for itself.
    auto xtest = x11::Connection::open(display);
    (void)x11::requireRandr15(*xtest);
    const auto all = x11::listMonitors(*xtest, x11::MonitorSelection::all).value();
    // The monitor's place on the root window. XTest takes root coordinates while the datagrams
    // carry positions relative to the monitor, so both helpers below need it.
    const x11::Rect rect = x11::findMonitor(all, *id)->rect;

    // The pointer pipeline as the session wires it.
    DatagramSink sink;
    auto connections = std::make_shared<net::AsioNetworkConnectionFactory>();
    auto transport = std::make_shared<TransportService>(connections);
    auto datagram = std::make_shared<CursorDatagramTransportService>(connections);
    datagram->connect("127.0.0.1", sink.port());
    auto pointer = std::make_shared<x11::X11PointerPlatform>(display);
    auto sampler = SenderCursorMotionSampler::create(transport, datagram, pointer);
    RunLoopMainQueue mainQueue;
    std::shared_ptr<SenderCursorRefreshDriver> driver;
    std::string mode;
    // Set-up is queued as a job, and runs once mainThread starts the queue. The driver and the
    // sampler are thus started on the thread that later serves their polls.
    mainQueue.async([&] {
        driver = SenderCursorRefreshDriver::create(mainQueue, std::make_shared<x11::X11RefreshPlatform>(display));
        // Display refreshes and raw input both end in requestPoll. The input callback only posts a
        // job, so the poll itself runs on the main queue.
        driver->onRefresh = [&] { sampler->requestPoll(); };
        pointer->startInputMonitor([&] { mainQueue.async([&] { sampler->requestPoll(); }); });
        sampler->start(*id, 60, true);
        driver->requestedDisplayID = *id;
        // Without a display link a 60 Hz timer drives the polls. The mode is kept for the report,
        // because the latencies depend on which of the two was used.
        if (!driver->startDisplayLink(*id)) driver->startFallbackTimer(60);
        mode = std::string(toString(driver->driverMode()));
    });
    std::thread mainThread([&] { mainQueue.run(); });
    while (!datagram->isConnected())
        std::this_thread::sleep_for(1ms);

    xcb_connection_t* c = xtest->get();
    // Injects a motion to absolute root coordinates, which the detail of 0 selects. Without the
    // flush the request could stay in xcb's buffer and its waiting time would count as latency.
    auto moveTo = [&](int x, int y) {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, xtest->root(), std::int16_t(x), std::int16_t(y),
                            0);
        xcb_flush(c);
    };
    // The position a datagram should carry for a root position: 0 to 1 across the monitor, with y
    // counted from the bottom edge. On a 1920x1080 monitor at the origin, (480, 270) becomes
    // (0.25, 0.75).
    auto normalized = [&](int x, int y) {
        return std::pair{double(x - rect.x) / rect.width, double(rect.y + rect.height - y) / rect.height};
    };

    // Latency: single moves at random phases of the refresh, each waited for.
    std::mt19937 random(11);
    std::vector<double> latencies;
    int lost = 0;
    for (int i = 0; i < moves; ++i) {
        // Stays 100 pixels away from the monitor's edges: at a width of 1920 the offset runs from
        // 100 to 1819.
        const int x = rect.x + 100 + int(random() % (rect.width - 200));
        const int y = rect.y + 100 + int(random() % (rect.height - 200));
        const auto [nx, ny] = normalized(x, y);
        // Pauses of 20 to 37 ms. The spread of 17 ms is a little over one 60 Hz period of 16.7 ms,
        // so moves fall at any phase of it.
        std::this_thread::sleep_for(std::chrono::microseconds(20'000 + random() % 17'000));
        // Only datagrams after this count are searched, so an older one with the same position
        // can't be taken for the answer.
        const std::size_t before = sink.arrivals().size();
        const std::uint64_t sent = uptimeNanoseconds();
        moveTo(x, y);
        bool seen = false;
        // A move whose datagram doesn't come within a second is counted as lost and leaves no
        // latency, so the percentiles cover the seen moves only.
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            const auto arrivals = sink.arrivals();
            for (std::size_t k = before; k < arrivals.size(); ++k) {
                // The tolerance absorbs rounding but is far below one pixel, which is about 0.0005
                // at a width of 1920, so a neighbouring position doesn't match.
                if (std::abs(arrivals[k].x - nx) < 1e-6 && std::abs(arrivals[k].y - ny) < 1e-6) {
                    latencies.push_back((arrivals[k].nanoseconds - sent) / 1e6);
                    seen = true;
                    break;
                }
            }
            // This polling interval doesn't blur the result, since the sink's thread has already
            // stamped the arrival.
            if (!seen) std::this_thread::sleep_for(100us);
        }
        if (!seen) ++lost;
    }

    // Continuous motion: a 250 Hz mouse sweeping back and forth.
    const std::size_t beforeMoving = sink.arrivals().size();
    const auto movingStart = std::chrono::steady_clock::now();
    for (int step = 0; std::chrono::steady_clock::now() - movingStart < std::chrono::duration<double>(seconds);
         ++step) {
        const int span = rect.width - 200;
        // A triangle wave in steps of 7 pixels. At a width of 1920 the span is 1720: step 300
        // gives phase 2100, past the span, so the offset is 3440 - 2100 = 1340 on the way back.
        const int phase = (step * 7) % (2 * span);
        moveTo(rect.x + 100 + (phase < span ? phase : 2 * span - phase), rect.y + rect.height / 2);
        std::this_thread::sleep_for(4ms);
    }
    // Divides by the time really spent, as the last step can overrun the requested seconds.
    const double movingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - movingStart).count();
    // Lets datagrams still on their way arrive, so they count as motion and not as rest.
    std::this_thread::sleep_for(100ms);
    const std::size_t afterMoving = sink.arrivals().size();

    // Resting: the pointer stays where it is.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::size_t afterResting = sink.arrivals().size();

    std::printf("driver mode: %s\n", mode.c_str());
    std::printf("latency over %zu moves (%d not seen): p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", latencies.size(), lost,
                percentile(latencies, 0.50), percentile(latencies, 0.95), percentile(latencies, 1.0));
    std::printf("moving at 250 Hz: %.1f datagrams/s\n", (afterMoving - beforeMoving) / movingSeconds);
    std::printf("resting for %.1f s: %zu datagrams\n", seconds, afterResting - afterMoving);

    // Taken down on the queue that set it up. The input monitor goes first so that it posts no
    // more polls, then the driver and the sampler. The driver is also let go here, and stopping
    // the queue last lets run() return for the join.
    mainQueue.async([&] {
        pointer->stopInputMonitor();
        driver->stop();
        sampler->stop();
        driver.reset();
        mainQueue.stop();
    });
    mainThread.join();
    // The virtual display goes last, once the main thread has ended and no poll for it can still
    // run there.
    monitors->releaseMonitor(*id, true);
    return 0;
}
