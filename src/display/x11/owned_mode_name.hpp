#pragma once
// How a sender's work on an X server is told from a running sender's and
// from everyone else's. Each connection a sender opens gets a token of 16
// hex digits. With a window of that connection the sender owns the X
// selection "PRAVEX_SENDER_<token>", its mark: the server drops the owner
// when the connection closes, however the sender ended and on whichever
// machine or PID namespace it ran. Its display modes carry the token:
// "pravex-<token>-<output>-<width>x<height>@<rate>". A mode whose mark has no
// owner is what an ended sender left behind.

#include <optional>
#include <string>
#include <string_view>

namespace pravex {

inline constexpr std::string_view ownedModePrefix = "pravex-";
inline constexpr std::string_view senderMarkPrefix = "PRAVEX_SENDER_";

// A new token, random.
std::string newSenderToken();

// "PRAVEX_SENDER_<token>".
std::string senderMarkName(std::string_view token);

std::string ownedModeName(std::string_view token, std::string_view outputName, unsigned width, unsigned height,
                          double refreshRate);

// The token of the sender that made the mode; none for a name that is not
// ours.
std::optional<std::string> senderTokenOfModeName(std::string_view name);

} // namespace pravex
