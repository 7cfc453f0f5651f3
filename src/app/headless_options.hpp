#pragma once
// The command line of `pravex --headless`: the coordinator without windows,
// for servers, scripts and tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pravex {

struct HeadlessOptions {
    std::string host;
    // The port of --connect HOST:PORT; none: the stored last receiver port.
    std::optional<std::uint16_t> port;
    std::vector<std::string> alternates;
    // The port given with --alternate HOST:PORT, if any. The session has one
    // port for all its hosts, so it must be the port the session uses.
    std::optional<std::uint16_t> alternatesPort;
    // Positive and at most kMaxDurationSeconds.
    std::optional<double> durationSeconds;
    std::optional<std::string> statsJsonPath;
    // "match" follows the receiver; otherwise a preset identifier.
    std::optional<std::string> resolution;
    std::optional<std::string> pipeline;
    // The --connect text as given: a receiver's DNS-SD name, or a host.
    std::string connectTarget;
    // --list-receivers: print the receivers DNS-SD finds and end.
    bool listReceivers = false;
    // --cursor-overlay[=on|off]: the pointer travels beside the video for
    // the receiver to draw (on) or is drawn into the video (off).
    std::optional<bool> cursorOverlay;
    // --arrow-cursor[=on|off]: the overlay's picture is always the arrow
    // (on) or follows the cursor on screen (off).
    std::optional<bool> arrowCursor;
    // --adapt[=on|off]: the bit rate and capture size follow the link and
    // this computer (on) or stay the pipeline's own (off).
    std::optional<bool> adapt;
};

// The longest --duration: a year, far below what the main queue's
// nanosecond timers can hold.
inline constexpr double kMaxDurationSeconds = 365.0 * 24 * 3600;

inline constexpr const char* kHeadlessUsage =
    "usage: pravex --headless --list-receivers [--duration SECONDS] | "
    "pravex --headless --connect NAME|HOST[:PORT] [--alternate HOST]... [--duration SECONDS] "
    "[--stats-json FILE] [--resolution match|PRESET] [--pipeline automatic|nativeDirect|adaptiveUpscale] "
    "[--cursor-overlay[=on|off]] [--arrow-cursor[=on|off]] [--adapt[=on|off]]";

// Both modes, as `pravex --help` prints them.
inline constexpr const char* kUsage =
    "usage: pravex [-platform NAME] [-display DISPLAY]\n"
    "         the desktop application (its options are Qt's own)\n"
    "       pravex --headless --connect NAME|HOST[:PORT] [--alternate HOST]... [--duration SECONDS]\n"
    "              [--stats-json FILE] [--resolution match|PRESET] [--pipeline "
    "automatic|nativeDirect|adaptiveUpscale]\n"
    "              [--cursor-overlay[=on|off]] [--arrow-cursor[=on|off]] [--adapt[=on|off]]\n"
    "       pravex --headless --list-receivers [--duration SECONDS]\n"
    "         the same session without windows, with the stored settings and these overrides;\n"
    "         --cursor-overlay sends the pointer beside the video instead of drawing it in,\n"
    "         --arrow-cursor shows it as the arrow instead of the cursor on screen,\n"
    "         --adapt=off keeps the bit rate and capture size from following the link and this computer\n"
    "       pravex --help | --version";

// Parses the arguments after the program name. The error's description
// says what was wrong.
Result<HeadlessOptions> parseHeadlessOptions(const std::vector<std::string>& arguments);

// The port to connect to: the command line's, else the stored last receiver
// port (decimal text, as the main window stores it), else 50999.
std::uint16_t headlessPort(const HeadlessOptions& options, std::string_view storedPort);

// Fails, saying why, when an --alternate named a port other than `port`,
// the one the session connects to.
Status checkAlternatesPort(const HeadlessOptions& options, std::uint16_t port);

// HOST, HOST:PORT, [IPV6]:PORT or a bare IPv6 literal.
Result<std::pair<std::string, std::optional<std::uint16_t>>> parseHostAndPort(const std::string& text);

} // namespace pravex
