/*
 * Lists the monitors of an X server and makes capture streams for them. Each listing opens its own
 * connection, while a stream is handed the display name and connects when started. Both use the
 * same name because a monitor's ID is an atom, which has meaning only on the server that issued
 * it.
 */
#include "media/x11/x11_capture_platform.hpp"

#include "media/x11/x11_capture_stream.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

namespace pravex::x11 {

X11CapturePlatform::X11CapturePlatform(std::string displayName) : displayName_(std::move(displayName)) {}

// completion runs on the calling thread before this returns, with the list or the first error. The
// connection is local to the lambda and is gone by then.
void X11CapturePlatform::getShareableContent(std::function<void(Result<ShareableContent>)> completion) {
    auto list = [this]() -> Result<ShareableContent> {
        auto connection = Connection::open(displayName_);
        if (!connection) return connection.error();
        if (Status randr = requireRandr15(*connection); !randr) return randr.error();
        auto monitors = listMonitors(*connection);
        if (!monitors) return monitors.error();
        // The main display comes first.
        putPrimaryFirst(*monitors);
        ShareableContent content;
        for (const Monitor& m : *monitors)
            content.displays.push_back(CaptureDisplay{m.name, m.rect.width, m.rect.height});
        return content;
    };
    completion(list());
}

CaptureContentFilter X11CapturePlatform::makeContentFilter(const CaptureDisplay& display) {
    CaptureContentFilter filter;
    filter.display = display;
    filter.pointPixelScale = 1.0;
    filter.contentRect = CaptureRect{0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
    return filter;
}

// Only the display's ID is taken from the filter; contentRect and pointPixelScale do not reach the
// stream.
std::shared_ptr<CaptureStream> X11CapturePlatform::makeStream(const CaptureContentFilter& filter,
                                                              const CaptureStreamConfiguration& configuration,
                                                              std::function<void(const Error&)> onStoppedWithError) {
    return std::make_shared<X11CaptureStream>(displayName_, filter.display.displayID, configuration,
                                              std::move(onStoppedWithError));
}

} // namespace pravex::x11
