#pragma once
// Stand-ins for facilities this build or machine does not have: they fail
// the way the real facility fails when the platform refuses it.

#include "display/virtual_display_service_interface.hpp"
#include "media/encoder_service_interface.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex {

// No virtual displays: every creation yields display ID 0, so a session runs
// without frames.
class UnavailableVirtualDisplayService final : public VirtualDisplayServiceInterface {
public:
    std::uint32_t createDisplay(std::int64_t, std::int64_t, double, bool) override;
    void destroyDisplay() override {}
    std::vector<VirtualDisplayMode> availableModes() override { return {}; }
    std::optional<VirtualDisplayMode> activeMode() override { return std::nullopt; }
    bool apply(const VirtualDisplayMode&) override { return false; }
    std::uint32_t displayID() const override { return 0; }
};

// The pointer's datagram link until pointer mirroring is built: never
// connected, so motion is dropped as it is before the link is ready.
class UnconnectedCursorDatagramTransportService final : public CursorDatagramTransportServiceInterface {
public:
    void connect(const std::string&, std::uint16_t) override {}
    void disconnect() override {}
    void sendCursorState(const CursorStatePayload&) override {}
    CursorDatagramDebugSnapshot debugSnapshot() override { return {}; }
};

} // namespace pravex
