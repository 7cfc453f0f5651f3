#pragma once
// Stand-ins for facilities that are not built yet.

#include "transport/transport_service_interface.hpp"

namespace pravex {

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
