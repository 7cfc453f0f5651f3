#pragma once
// Screen capture on X11. The displays are the RandR monitors (ID = the
// monitor's name atom, size in pixels, scale 1; see x11/randr.hpp). Each
// stream is an X11CaptureStream (x11_capture_stream.hpp) with a connection
// and thread of its own. The parts, one job each: shm_image_grabber (MIT-SHM
// GetImage), damage_tracker (XDamage), monitor_watcher (RandR), frame_pacer
// (the tick schedule), pointer_picture (XFixes), row_bands and
// change_history (which rows to read and convert again), and the NV12
// conversion into nv12_buffer_pool.

#include <cstdint>
#include <memory>
#include <string>

#include "media/capture_platform.hpp"
#include "media/x11/x11_capture_error.hpp"

namespace pravex::x11 {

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
