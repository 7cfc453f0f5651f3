/*
 * Holds the process-wide coordinator and discovery service, each built at the first request and
 * shared by later callers. configure must run before either getter, because both build from the
 * queue and environment it stores and abort the process without them.
 */
#include "session/platform_environment.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace pravex::SenderRuntime {

namespace {
// Borrowed, not owned: the queue and the environment have to outlive what is built from them.
MainQueue* configuredQueue = nullptr;
PlatformEnvironment* configuredEnvironment = nullptr;
} // namespace

void configure(MainQueue& mainQueue, PlatformEnvironment& environment) {
    // A later call affects only an instance that has not been built yet.
    configuredQueue = &mainQueue;
    configuredEnvironment = &environment;
}

std::shared_ptr<SenderSessionCoordinator> coordinator() {
    // The initialiser of a function-local static runs once, even when several threads make the
    // first call together.
    static std::shared_ptr<SenderSessionCoordinator> instance = [] {
        if (!configuredQueue || !configuredEnvironment) {
            log::errorLine("[Sender] SenderRuntime used before configure(); this is a programming error");
            std::abort();
        }
        return SenderSessionCoordinator::create(*configuredQueue, makeSenderServices(*configuredEnvironment));
    }();
    return instance;
}

std::shared_ptr<ReceiverDiscoveryService> discoveryService() {
    static std::shared_ptr<ReceiverDiscoveryService> instance = [] {
        if (!configuredQueue || !configuredEnvironment) {
            log::errorLine("[Sender] SenderRuntime used before configure(); this is a programming error");
            std::abort();
        }
        return ReceiverDiscoveryService::create(configuredEnvironment->makeDnsServiceBrowser(*configuredQueue));
    }();
    return instance;
}

} // namespace pravex::SenderRuntime
