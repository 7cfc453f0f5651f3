#pragma once
// Screen capture on GNOME under Wayland. The displays are our virtual
// monitors (ID = the virtual display's ID, size in pixels, scale 1), each
// read from its own screen-cast stream, which the display backend enters in
// the shared ScreenCastStreams. Each stream is a GnomeCaptureStream
// (gnome_capture_stream.hpp).

#include <memory>

#include "gnome/screen_cast_streams.hpp"
#include "media/capture_platform.hpp"
#include "media/gnome/gnome_capture_error.hpp"

namespace pravex::gnome {

class GnomeCapturePlatform final : public CapturePlatform {
public:
    explicit GnomeCapturePlatform(std::shared_ptr<ScreenCastStreams> streams);

    void getShareableContent(std::function<void(Result<ShareableContent>)> completion) override;
    CaptureContentFilter makeContentFilter(const CaptureDisplay& display) override;
    std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                              const CaptureStreamConfiguration& configuration,
                                              std::function<void(const Error&)> onStoppedWithError) override;

private:
    std::shared_ptr<ScreenCastStreams> streams_;
};

} // namespace pravex::gnome
