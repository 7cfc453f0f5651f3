/*
 * Turns the buffers of one monitor's stream into display-link ticks: a link is handed out only for
 * a monitor in the registry's list, and ticks for as long as it holds its observation.
 */
#include "cursor/gnome/gnome_refresh_platform.hpp"

#include <algorithm>

namespace pravex::gnome {

namespace {

class StreamDisplayLink final : public CursorDisplayLink {
public:
    StreamDisplayLink(std::shared_ptr<ScreenCastStreams> streams, std::uint32_t displayID, std::function<void()> onTick)
        : streams_(std::move(streams)),
          observation_(streams_->observe([displayID, onTick = std::move(onTick)](std::uint32_t id, bool) {
              if (id == displayID) onTick();
          })) {}

private:
    // The order matters: observation_ is initialized from streams_, and being declared last it is
    // destroyed first, while the registry is still held.
    std::shared_ptr<ScreenCastStreams> streams_;
    std::unique_ptr<ScreenCastStreams::Observation> observation_;
};

} // namespace

GnomeRefreshPlatform::GnomeRefreshPlatform(std::shared_ptr<ScreenCastStreams> streams) : streams_(std::move(streams)) {}

std::unique_ptr<CursorDisplayLink> GnomeRefreshPlatform::makeDisplayLink(std::uint32_t displayID,
                                                                         std::function<void()> onTick) {
    const auto entries = streams_->list();
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.displayID == displayID; }))
        return nullptr;
    return std::make_unique<StreamDisplayLink>(streams_, displayID, std::move(onTick));
}

} // namespace pravex::gnome
