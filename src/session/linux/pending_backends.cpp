// Used while the encoder and the virtual display are not part of the build.

#include "base/log.hpp"
#include "session/linux/backends.hpp"
#include "session/linux/unavailable_services.hpp"

namespace pravex {

namespace {
class UnavailableEncoderService final : public EncoderServiceInterface {
public:
    bool encode(const CapturedFrame&) override { return false; }
    void setPreferredKeyFrameIntervalFrames(std::int64_t) override {}
    void scheduleKeyFrame() override {}
};
} // namespace

std::shared_ptr<EncoderServiceInterface> makeEncoderService() {
    log::line("[EncoderService] No video encoder in this build; frames are not encoded");
    return std::make_shared<UnavailableEncoderService>();
}

std::shared_ptr<VirtualDisplayServiceInterface> makeVirtualDisplayService(MainQueue&, const std::string&) {
    log::line("[VirtualDisplayService] Virtual displays are not available in this build; sessions run without frames");
    return std::make_shared<UnavailableVirtualDisplayService>();
}

} // namespace pravex
