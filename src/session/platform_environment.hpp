#pragma once
// The factory of every platform backend the sender runs on. Programs use
// LinuxPlatformEnvironment; tests build the coordinator from fakes instead.

#include <functional>
#include <string>

#include "base/main_queue.hpp"
#include "session/sender_session_coordinator.hpp"

namespace pravex {

class PlatformEnvironment {
public:
    virtual ~PlatformEnvironment() = default;
    // The services the coordinator is built from, created once.
    virtual SenderSessionServices makeSenderServices(MainQueue& mainQueue) = 0;
};

// The program-wide objects, created on first use and kept until the process
// ends. configure() must be called once, before the first use, on the main
// queue.
namespace SenderRuntime {
void configure(MainQueue& mainQueue, PlatformEnvironment& environment);
std::shared_ptr<SenderSessionCoordinator> coordinator();
} // namespace SenderRuntime

} // namespace pravex
