#pragma once
// Screen capture on X11. The displays are the RandR monitors (ID = the
// monitor's name atom, size in pixels, scale 1; see x11/randr.hpp). A stream has its own X
// connection and thread: paced by the minimum frame interval, it grabs the
// monitor's rectangle through MIT-SHM, marks frames in which XDamage saw no
// change (and the pointer did not move) as idle, draws the pointer in when
// asked, and converts to NV12 into a pool of queueDepth buffers.

#include <cstdint>
#include <memory>
#include <string>

#include "media/capture_platform.hpp"

namespace pravex::x11 {

inline constexpr const char* kX11CaptureErrorDomain = "X11CaptureError";
// What only capture can fail at. Reaching the server, its extensions and
// its monitor list fail with the X11 layer's errors (x11/x11_error.hpp).
enum class X11CaptureErrorCode : std::int64_t {
    displayNotFound = 2,
    unsupportedVisual = 3,
    sharedMemory = 4,
    connectionLost = 5,
    displayRemoved = 6,
    conversion = 7,
    badState = 8,
};

class X11CapturePlatform final : public CapturePlatform {
public:
    // displayName as for xcb_connect; empty means $DISPLAY.
    explicit X11CapturePlatform(std::string displayName = {});

    void getShareableContent(std::function<void(Result<ShareableContent>)> completion) override;
    CaptureContentFilter makeContentFilter(const CaptureDisplay& display) override;
    std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                              const CaptureStreamConfiguration& configuration,
                                              std::function<void(const Error&)> onStoppedWithError) override;

private:
    std::string displayName_;
};

} // namespace pravex::x11
