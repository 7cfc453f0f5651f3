#pragma once
// Backends whose presence the build decides (one source file each).

#include <memory>
#include <string>

#include "base/main_queue.hpp"
#include "display/virtual_display_service_interface.hpp"
#include "media/encoder_service_interface.hpp"

namespace pravex {

std::shared_ptr<EncoderServiceInterface> makeEncoderService();
std::shared_ptr<VirtualDisplayServiceInterface> makeVirtualDisplayService(MainQueue& mainQueue,
                                                                          const std::string& displayName);

} // namespace pravex
