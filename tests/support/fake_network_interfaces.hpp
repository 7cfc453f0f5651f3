#pragma once
// The interface list and the path monitor for tests. The interface fake
// returns what the test put in it; the path monitor fake records its start
// and lets the test deliver paths on the queue it was started on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>

#include "base/serial_queue.hpp"
#include "net/local_interface.hpp"
#include "net/network_path_monitor.hpp"

namespace pravex::testing {

class FakeNetworkInterfacePlatform final : public NetworkInterfacePlatform {
public:
    std::vector<SystemNetworkInterface> systemInterfaces() override {
        std::lock_guard lock(mutex);
        return interfaces;
    }
    std::optional<std::vector<InterfaceAddressEntry>> interfaceAddresses() override {
        std::lock_guard lock(mutex);
        return addresses;
    }

    // An interface known to the system, and an up (with carrier) IPv4 address on it.
    void add(std::string name, std::optional<SystemInterfaceType> type, std::optional<std::string> label,
             std::optional<std::string> ipv4 = std::nullopt, unsigned int flags = IFF_UP | IFF_RUNNING) {
        std::lock_guard lock(mutex);
        interfaces.push_back({name, type, std::move(label)});
        if (!addresses) addresses.emplace();
        if (ipv4) addresses->push_back({name, flags, AF_INET, *ipv4});
    }
    void addAddress(std::string name, std::string host, int family = AF_INET,
                    unsigned int flags = IFF_UP | IFF_RUNNING) {
        std::lock_guard lock(mutex);
        if (!addresses) addresses.emplace();
        addresses->push_back({std::move(name), flags, family, std::move(host)});
    }

    std::mutex mutex;
    std::vector<SystemNetworkInterface> interfaces;
    std::optional<std::vector<InterfaceAddressEntry>> addresses;
};

class FakeNetworkPathMonitor final : public NetworkPathMonitor {
public:
    struct State {
        std::mutex mutex;
        SerialQueue* queue = nullptr;
        std::function<void(const NetworkPath&)> handler;
        int startCount = 0;

        std::condition_variable startedCondition;

        // Waits a while for the start, which happens on the monitor's queue.
        bool started() {
            std::unique_lock lock(mutex);
            return startedCondition.wait_for(lock, std::chrono::seconds(5), [this] { return handler != nullptr; });
        }
        // Runs the handler on the monitor's queue and waits for it.
        void deliver(const NetworkPath& path) {
            if (!started()) throw std::logic_error("path delivered to a monitor that was not started");
            SerialQueue* q = nullptr;
            {
                std::lock_guard lock(mutex);
                q = queue;
            }
            q->sync([this, path] {
                if (handler) handler(path);
            });
        }
    };

    explicit FakeNetworkPathMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void start(SerialQueue& queue, std::function<void(const NetworkPath&)> handler) override {
        std::lock_guard lock(state_->mutex);
        ++state_->startCount;
        state_->queue = &queue;
        state_->handler = std::move(handler);
        state_->startedCondition.notify_all();
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace pravex::testing
