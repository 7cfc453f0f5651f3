#pragma once
// Raw pointer events from XInput 2: motion and buttons of every master
// device, whichever window they happen over, without grabbing anything.
// Raw events go to the root window only.

#include <xcb/xcb.h>

#include <cstdint>

#include "base/error.hpp"
#include "x11/connection.hpp"

namespace pravex::x11 {

// Asks for XInput 2.2 (before 2.2, raw events stop while another client
// grabs the pointer) and selects the raw events in xiEventMask (bits of
// XCB_INPUT_XI_EVENT_MASK_RAW_*) on the root window. The XInput major
// opcode on success: raw events arrive as generic events of that extension.
// missingExtension without XInput 2.2, requestFailed when the selection is
// refused, connectionLost when the server is gone.
Result<std::uint8_t> selectRawPointerEvents(const Connection& connection, std::uint32_t xiEventMask);

// The raw event type (XCB_INPUT_RAW_*) of an XInput event from the
// extension with that opcode; 0 for any other event.
std::uint16_t rawEventType(const xcb_generic_event_t& event, std::uint8_t xinputOpcode);

} // namespace pravex::x11
