#pragma once
// The receiver's command line. Parsing is pure so that the whole table of
// accepted and refused arguments can be checked without starting a process.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::receiver {

enum class ReceiverArgumentsError : std::int64_t { invalid = 1 };
constexpr std::string_view errorDomain(ReceiverArgumentsError) { return "ReceiverArguments"; }

struct ReceiverOptions {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = NetworkProtocol::kDefaultPort;
    // Empty: the caller fills in the host name.
    std::string name;
    // A name given on the command line is advertised over DNS-SD unless this is off.
    bool advertise = true;
    // None with --no-metrics: the acknowledgement then carries no metrics.
    std::optional<ReceiverDisplayMetrics> displayMetrics = defaultDisplayMetrics();
    bool reject = false;
    std::optional<std::string> rejectReason;
    std::optional<double> durationSeconds;
    std::optional<std::string> statsJsonPath;
    std::optional<std::string> snapshotPath;
    // Where each new pointer picture is written (PNG) as it arrives.
    std::optional<std::string> cursorPicturePath;
    // Off with --no-decode: frames are checked, counted and timed only; the
    // snapshot then decodes the last key frame at the end.
    bool decode = true;
    // Shows the stream in a window (full screen on --monitor). Off by
    // default: tests, benchmarks and servers run without a screen.
    bool window = false;
    std::optional<std::string> monitorName;
    // Backing scale for the metrics taken from the window's monitor; none:
    // the desktop's Xft.dpi / 96, rounded to 1 or 2.
    std::optional<double> scale;
    // --metrics or --no-metrics was given: the window's monitor does not
    // replace them.
    bool metricsGiven = false;
    // One line per frame that arrived, for benchmarks.
    std::optional<std::string> frameLogPath;
    // Fault switches for tests of the sender.
    std::optional<double> silentAfterSeconds;
    std::optional<double> closeAfterSeconds;
    bool wrongVersion = false;
    std::optional<double> keyFrameEverySeconds;
    bool showHelp = false;
    // --version: print the program's version and end, before any window.
    bool showVersion = false;

    static ReceiverDisplayMetrics defaultDisplayMetrics();
};

// Arguments without the program name. The error's description is one line
// that names the offending argument.
Result<ReceiverOptions> parseReceiverArguments(std::span<const std::string_view> arguments);

// "WxH@SCALE[@HZ]": logical points, backing scale, optional refresh rate.
Result<ReceiverDisplayMetrics> parseDisplayMetrics(std::string_view text);

struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
// "HOST:PORT" or "[IPV6]:PORT"; port 0 asks the system for a free port.
Result<ListenAddress> parseListenAddress(std::string_view text);

std::string_view receiverUsage();
// The lines --help prints after the usage line.
std::string_view receiverHelp();

} // namespace pravex::receiver
