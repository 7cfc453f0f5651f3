// Used while the virtual display is not part of the build.

#include "base/log.hpp"
#include "session/linux/backends.hpp"
#include "session/linux/unavailable_services.hpp"

namespace pravex {

std::shared_ptr<VirtualDisplayServiceInterface> makeVirtualDisplayService(MainQueue&, const std::string&) {
    log::line("[VirtualDisplayService] Virtual displays are not available in this build; sessions run without frames");
    return std::make_shared<UnavailableVirtualDisplayService>();
}

} // namespace pravex
