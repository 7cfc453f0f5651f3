/*
 * Turns the command line into a ReceiverOptions value, left to right, without touching files,
 * sockets or the screen. parseReceiverArguments splits an inline value off each argument, then
 * hands the text to parseListenAddress, parseDisplayMetrics, parseSeconds or parseNumber, or
 * stores it as it is. The number helpers report bad text as none, and their callers turn that into
 * a usage error naming the option. The first error ends parsing and no options are returned; when
 * an option with a value is repeated, the later value wins.
 */
#include "options/receiver_options.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pravex::receiver {

namespace {

// Nothing ties this text to the option names compared in parseReceiverArguments, so an option
// added or renamed there has to be changed here by hand.
constexpr std::string_view kUsage =
    "usage: pravex-receiver [--listen HOST:PORT] [--name NAME] [--metrics WxH@SCALE[@HZ]] [--no-metrics] "
    "[--reject [REASON]] [--duration S] [--stats-json FILE] [--snapshot FILE] [--no-decode] "
    "[--frame-log FILE] [--cursor-picture FILE] [--window] [--monitor NAME] [--scale 1|2] [--silent-after S] "
    "[--close-after S] [--wrong-version] [--keyframe-every S] [--no-advertise] | --help | --version";

Error usageError(std::string what) { return makeError(ReceiverArgumentsError::invalid, std::move(what)); }

// The whole text must be the number: "12a", " 12" and "" give none, because from_chars has to stop
// exactly at the end. A value that does not fit T also gives none, so 65536 is refused for a
// 16-bit port. A minus sign is accepted for signed T, which leaves the range check to the caller.
template <class T> std::optional<T> parseInteger(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    // from_chars would accept a leading minus, so it is refused here; even "-0" fails, and callers
    // need no check for negative values.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan" as numbers; isfinite keeps them away from the range
    // checks and the arithmetic of the callers.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Whether zero seconds is an acceptable value for an option.
enum class Seconds { positive, nonNegative };

Result<double> parseSeconds(std::string_view option, std::string_view text, Seconds rule) {
    auto value = parseNumber(text);
    // The test of value comes first, so an unreadable text is never dereferenced and gets the same
    // message as a number out of range.
    bool fits = value && (rule == Seconds::positive ? *value > 0 : *value >= 0);
    if (!fits) {
        return usageError(fmt::format("{} expects {} seconds, got '{}'", option,
                                      rule == Seconds::positive ? "a positive number of" : "a number of", text));
    }
    return *value;
}

} // namespace

// Initialises ReceiverOptions::displayMetrics, so metrics are present even when no option names
// them; metricsGiven is what tells this default from a choice made by the user. With a scale of 1
// the pixel size has to equal the logical size.
ReceiverDisplayMetrics ReceiverOptions::defaultDisplayMetrics() {
    ReceiverDisplayMetrics metrics;
    metrics.logicalWidth = 1920;
    metrics.logicalHeight = 1080;
    metrics.pixelWidth = 1920;
    metrics.pixelHeight = 1080;
    metrics.backingScaleFactor = 1.0;
    metrics.refreshRateHz = 60.0;
    return metrics;
}

std::string_view receiverUsage() { return kUsage; }

// Starts with a newline, so it can follow the usage line directly, and ends without one.
std::string_view receiverHelp() {
    return "\n"
           "  --window          show the stream in a window, scaled down to fit when it is larger\n"
           "  --monitor NAME    show it full screen on the RandR monitor NAME (implies --window)\n"
           "  --scale 1|2       backing scale reported with the window's monitor (default: Xft.dpi / 96,\n"
           "                    rounded to 1 or 2). A scale of 2 makes the sender send twice the logical\n"
           "                    size, the monitor's full pixel size; with 1 the logical size is the pixel size.\n"
           "  With a window, the acknowledgement carries the metrics of the monitor the window is on,\n"
           "  unless --metrics or --no-metrics is given; when the window moves to a monitor with other\n"
           "  metrics, the connection is closed so that the sender reconnects with the new ones.";
}

Result<ReceiverDisplayMetrics> parseDisplayMetrics(std::string_view text) {
    auto fail = [&] { return usageError(fmt::format("--metrics expects WxH@SCALE[@HZ], got '{}'", text)); };
    auto at = text.find('@');
    if (at == std::string_view::npos) return fail();
    auto size = text.substr(0, at);
    auto rest = text.substr(at + 1);
    auto x = size.find('x');
    if (x == std::string_view::npos) return fail();
    auto width = parseInteger<std::int64_t>(size.substr(0, x));
    auto height = parseInteger<std::int64_t>(size.substr(x + 1));
    // Zero is allowed on purpose: it lets tests show the sender a degenerate display.
    constexpr std::int64_t kMaxSide = 65535;
    // The upper bound also keeps the pixel size small: 65535 at the largest scale of 16 is
    // 1048560, far inside the range of llround.
    if (!width || !height || *width < 0 || *height < 0 || *width > kMaxSide || *height > kMaxSide) return fail();

    std::optional<double> refresh;
    auto secondAt = rest.find('@');
    if (secondAt != std::string_view::npos) {
        // A third '@' ends up in this text and makes parseNumber fail, since it must consume
        // everything.
        refresh = parseNumber(rest.substr(secondAt + 1));
        if (!refresh || *refresh <= 0 || *refresh > 1000) return fail();
        // Cuts the refresh rate off, so that what is left for the scale is a plain number.
        rest = rest.substr(0, secondAt);
    }
    auto scale = parseNumber(rest);
    if (!scale || *scale <= 0 || *scale > 16) return fail();

    ReceiverDisplayMetrics metrics;
    metrics.logicalWidth = *width;
    metrics.logicalHeight = *height;
    // Rounds to the nearest whole pixel, with halves away from zero: 1365 at scale 1.25 is 1706.25
    // and becomes 1706.
    metrics.pixelWidth = std::llround(static_cast<double>(*width) * *scale);
    metrics.pixelHeight = std::llround(static_cast<double>(*height) * *scale);
    metrics.backingScaleFactor = *scale;
    metrics.refreshRateHz = refresh;
    return metrics;
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
    auto fail = [&] { return usageError(fmt::format("--listen expects HOST:PORT or [IPV6]:PORT, got '{}'", text)); };
    ListenAddress address;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The length is tested before the character after the bracket is read, so "[abc]" with
        // nothing behind it fails without reading past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail();
        // In "[abc]:70" the closing bracket is at index 4, so the host is the 3 characters from
        // index 1 and the port text starts at index 6.
        address.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail();
        // A bare IPv6 literal without brackets is ambiguous about where the port starts.
        if (text.substr(0, colon).find(':') != std::string_view::npos) return fail();
        address.host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    auto port = parseInteger<std::uint16_t>(portText);
    // Checked once for both forms: "[]:70" and ":70" fail on the empty host, "abc:" and
    // "abc:65536" on the port.
    if (address.host.empty() || !port) return fail();
    address.port = *port;
    return address;
}

// Help and version requests only set a flag and parsing goes on, so a bad argument after --help is
// still an error. The caller decides what the flags lead to.
Result<ReceiverOptions> parseReceiverArguments(std::span<const std::string_view> arguments) {
    ReceiverOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        std::string_view option = argument;
        std::optional<std::string_view> inlineValue;
        if (argument.starts_with("--")) {
            // Splits at the first '=', so "--name=a=b" gives the value "a=b". Arguments without
            // the leading "--" are not split, which makes "-h=1" an unknown argument.
            if (auto eq = argument.find('='); eq != std::string_view::npos) {
                option = argument.substr(0, eq);
                inlineValue = argument.substr(eq + 1);
            }
        }
        // An inline value wins over the next argument. Otherwise the next argument is consumed
        // whatever it looks like, and i moves on so that the loop does not read it again as an
        // option.
        auto takeValue = [&]() -> std::optional<std::string_view> {
            if (inlineValue) return inlineValue;
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        // Lets a switch refuse "--window=1" instead of silently dropping the value.
        auto noValue = [&]() -> Status {
            if (inlineValue) return usageError(fmt::format("{} takes no value", option));
            return Ok{};
        };

        if (option == "--help" || option == "-h") {
            if (auto status = noValue(); !status) return status.error();
            options.showHelp = true;
        } else if (option == "--version") {
            if (auto status = noValue(); !status) return status.error();
            options.showVersion = true;
        } else if (option == "--no-metrics") {
            if (auto status = noValue(); !status) return status.error();
            // Clears the default metrics. Since --metrics sets the same two fields, the later of
            // the two options decides.
            options.displayMetrics.reset();
            options.metricsGiven = true;
        } else if (option == "--window") {
            if (auto status = noValue(); !status) return status.error();
            options.window = true;
        } else if (option == "--no-advertise") {
            if (auto status = noValue(); !status) return status.error();
            options.advertise = false;
        } else if (option == "--no-decode") {
            if (auto status = noValue(); !status) return status.error();
            options.decode = false;
        } else if (option == "--wrong-version") {
            if (auto status = noValue(); !status) return status.error();
            options.wrongVersion = true;
        } else if (option == "--reject") {
            options.reject = true;
            // A repeated --reject starts without a reason, so an earlier one does not linger.
            options.rejectReason.reset();
            // The reason is optional, so takeValue does not fit here: the next argument counts as
            // the reason unless it starts with "--". "--reject busy --window" takes "busy",
            // "--reject --window" takes none, and "--reject=" stores an empty reason rather than
            // none.
            if (inlineValue) {
                options.rejectReason = std::string(*inlineValue);
            } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
                options.rejectReason = std::string(arguments[++i]);
            }
        } else if (option == "--listen" || option == "--name" || option == "--metrics" || option == "--duration" ||
                   option == "--stats-json" || option == "--snapshot" || option == "--frame-log" ||
                   option == "--cursor-picture" || option == "--silent-after" || option == "--close-after" ||
                   option == "--keyframe-every" || option == "--monitor" || option == "--scale") {
            // An option in this list without its own branch below falls through to the seconds
            // branch at the end, so a new one needs both.
            auto value = takeValue();
            if (!value) return usageError(fmt::format("{} needs a value", option));
            if (option == "--listen") {
                auto address = parseListenAddress(*value);
                if (!address) return address.error();
                options.listenHost = address->host;
                options.listenPort = address->port;
            } else if (option == "--name") {
                if (value->empty()) return usageError("--name needs a non-empty value");
                options.name = std::string(*value);
            } else if (option == "--metrics") {
                auto metrics = parseDisplayMetrics(*value);
                if (!metrics) return metrics.error();
                options.displayMetrics = *metrics;
                options.metricsGiven = true;
            } else if (option == "--monitor") {
                if (value->empty()) return usageError("--monitor needs a monitor name");
                options.monitorName = std::string(*value);
                // A monitor only makes sense with a window, so the user need not pass --window as
                // well.
                options.window = true;
            } else if (option == "--scale") {
                auto scale = parseNumber(*value);
                // Compares the number and not the text, so "2.0" is accepted as 2 while "1.5" is
                // refused.
                if (!scale || (*scale != 1 && *scale != 2)) {
                    return usageError(fmt::format("--scale expects 1 or 2, got '{}'", *value));
                }
                options.scale = *scale;
            } else if (option == "--stats-json" || option == "--snapshot" || option == "--frame-log" ||
                       option == "--cursor-picture") {
                if (value->empty()) return usageError(fmt::format("{} needs a file name", option));
                // The four members have the same type, so the expression yields a reference to the
                // chosen member and the assignment below writes into options itself.
                auto& path = option == "--stats-json"  ? options.statsJsonPath
                             : option == "--snapshot"  ? options.snapshotPath
                             : option == "--frame-log" ? options.frameLogPath
                                                       : options.cursorPicturePath;
                path = std::string(*value);
            } else {
                // Zero is meaningful for these two, as "from the start"; a duration or an interval
                // must be above zero.
                bool mayBeZero = option == "--silent-after" || option == "--close-after";
                auto seconds = parseSeconds(option, *value, mayBeZero ? Seconds::nonNegative : Seconds::positive);
                if (!seconds) return seconds.error();
                if (option == "--duration") options.durationSeconds = *seconds;
                if (option == "--silent-after") options.silentAfterSeconds = *seconds;
                if (option == "--close-after") options.closeAfterSeconds = *seconds;
                if (option == "--keyframe-every") options.keyFrameEverySeconds = *seconds;
            }
        } else {
            // Quotes the whole argument, including any inline value, and also catches positional
            // arguments, since none are accepted.
            return usageError(fmt::format("unknown argument '{}'", argument));
        }
    }
    return options;
}

} // namespace pravex::receiver
