#pragma once
// The Linux backends: Asio sockets, X11 capture and monitors, FFmpeg
// encoding. A facility that is not available on this machine is reported in
// one diagnostic line and behaves as its failure is specified to behave.

#include <string>

#include "session/platform_environment.hpp"

namespace pravex {

class LinuxPlatformEnvironment final : public PlatformEnvironment {
public:
    // displayName: the X display to use; empty means $DISPLAY.
    explicit LinuxPlatformEnvironment(std::string displayName = {}) : displayName_(std::move(displayName)) {}
    SenderSessionServices makeSenderServices(MainQueue& mainQueue) override;

    // This machine's host name, or none.
    static std::optional<std::string> localHostName();
    // "name: address" for every up, non-loopback IPv4 interface.
    static std::vector<std::string> localIPv4Descriptions();

private:
    std::string displayName_;
};

} // namespace pravex
