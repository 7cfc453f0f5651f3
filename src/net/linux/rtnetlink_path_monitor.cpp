#include "net/linux/rtnetlink_path_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/posix/stream_descriptor.hpp>

#include "base/log.hpp"
#include "base/serial_queue.hpp"

namespace pravex::net {

// Lives on the queue; closures posted to the queue hold it weakly, so that
// nothing runs once the monitor is gone.
struct RtnetlinkPathMonitor::State : std::enable_shared_from_this<RtnetlinkPathMonitor::State> {
    SerialQueue* queue = nullptr;
    std::shared_ptr<NetworkInterfacePlatform> interfaces;
    std::function<void(const NetworkPath&)> handler;
    std::unique_ptr<asio::posix::stream_descriptor> socket;
    bool reportPending = false;

    void report() {
        reportPending = false;
        if (handler) handler(currentNetworkPath(*interfaces));
    }

    void scheduleReport() {
        if (reportPending) return;
        reportPending = true;
        std::weak_ptr<State> weak = weak_from_this();
        queue->asyncAfter(kCoalescingDelay, [weak] {
            if (auto self = weak.lock()) self->report();
        });
    }

    void waitForMessages() {
        std::weak_ptr<State> weak = weak_from_this();
        socket->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const std::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec) return;
            self->readMessages();
        });
    }

    // The messages' contents do not matter: any link or address change,
    // and an overflow that lost some, means the path must be read again.
    void readMessages() {
        char buffer[16384];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::recv(socket->native_handle(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == ENOBUFS)) {
                changed = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (changed) scheduleReport();
        waitForMessages();
    }
};

RtnetlinkPathMonitor::RtnetlinkPathMonitor(std::shared_ptr<NetworkInterfacePlatform> interfaces)
    : interfaces_(std::move(interfaces)) {}

RtnetlinkPathMonitor::~RtnetlinkPathMonitor() {
    if (state_ && state_->socket) {
        std::error_code ignored;
        state_->socket->close(ignored);
    }
}

namespace {

int openRouteSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

void RtnetlinkPathMonitor::start(SerialQueue& queue, std::function<void(const NetworkPath&)> handler) {
    if (state_) return;
    state_ = std::make_shared<State>();
    state_->queue = &queue;
    state_->interfaces = interfaces_;
    state_->handler = std::move(handler);
    // The socket is open before the first report, so that no change made
    // after that report goes unseen.
    const int fd = openRouteSocket();
    if (fd < 0) {
        log::line(std::string("[WiredPath] Network changes cannot be watched (") + std::strerror(errno) +
                  "); the wired path is read once");
    } else {
        state_->socket = std::make_unique<asio::posix::stream_descriptor>(queue.executor(), fd);
        state_->waitForMessages();
    }
    state_->report();
}

} // namespace pravex::net
