#pragma once
// A Wayland server that offers only wl_compositor and wl_shm, on a socket
// of its own in a folder of the test's: a compositor that lacks the globals
// a client needs. It accepts binds and nothing more (its wl_compositor
// takes no requests), so a client may only look and leave.
//
// Runs its event loop on a thread of its own from start() until the object
// goes.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <wayland-server.h>

namespace pravex::testing {

class FakeWaylandCompositor {
public:
    FakeWaylandCompositor() = default;
    FakeWaylandCompositor(const FakeWaylandCompositor&) = delete;
    FakeWaylandCompositor& operator=(const FakeWaylandCompositor&) = delete;
    ~FakeWaylandCompositor() {
        if (thread_.joinable()) {
            wl_display_terminate(display_);
            thread_.join();
        }
        if (display_) wl_display_destroy(display_);
    }

    // Listens on `socketPath` and serves. False when it cannot.
    bool start(const std::string& socketPath) {
        display_ = wl_display_create();
        if (!display_) return false;
        if (!wl_global_create(display_, &wl_compositor_interface, 4, nullptr, bindCompositor)) return false;
        if (wl_display_init_shm(display_) != 0) return false;

        sockaddr_un address{};
        if (socketPath.size() >= sizeof address.sun_path) return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
            wl_display_add_socket_fd(display_, fd) != 0) {
            close(fd);
            return false;
        }
        thread_ = std::thread([display = display_] { wl_display_run(display); });
        return true;
    }

private:
    static void bindCompositor(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
        if (!wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id)) {
            wl_client_post_no_memory(client);
        }
    }

    wl_display* display_ = nullptr;
    std::thread thread_;
};

} // namespace pravex::testing
