/*
 * Turns the arguments of a headless run into checked options, or into an error whose text says
 * what was wrong. The parser walks the list once, trying the flags and switches first and then the
 * options that take a value; the first error ends it. Rules that involve several options wait
 * until the loop is over, so the order of the arguments does not matter to them. Port choice and
 * the port check are separate functions because the final port may come from stored settings or a
 * discovered receiver.
 */
#include "app/headless_options.hpp"

#include <charconv>
#include <cmath>

#include "display/virtual_display_types.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

namespace {

enum class UsageError : std::int64_t { invalidArguments };
constexpr std::string_view errorDomain(UsageError) { return "UsageError"; }

Error usageError(std::string text) { return makeError(UsageError::invalidArguments, std::move(text)); }

// Accepts decimal digits only, over the whole text: "80x" stops before the end and fails. The
// number is read into a wider type, so 70000 is rejected by the range test instead of wrapping
// into a valid port.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A switch given as NAME (on), NAME=on or NAME=off.
enum class Switch { otherArgument, on, off, badValue };
// For "--adapt", the text "--adapt=max" is a bad value, while "--adaptive" is some other argument
// and ends up reported as unknown.
Switch switchValue(const std::string& arg, std::string_view name) {
    if (!arg.starts_with(name)) return Switch::otherArgument;
    const std::string_view rest = std::string_view(arg).substr(name.size());
    if (rest.empty() || rest == "=on") return Switch::on;
    if (rest == "=off") return Switch::off;
    return rest.front() == '=' ? Switch::badValue : Switch::otherArgument;
}

} // namespace

std::uint16_t headlessPort(const HeadlessOptions& options, std::string_view storedPort) {
    if (options.port) return *options.port;
    // Stored text that is empty or not a valid port also gives the default.
    return parsePort(storedPort).value_or(50999);
}

Status checkAlternatesPort(const HeadlessOptions& options, std::uint16_t port) {
    if (!options.alternatesPort || *options.alternatesPort == port) return Ok{};
    return usageError("--alternate gives port " + std::to_string(*options.alternatesPort) + ", but the session uses " +
                      std::to_string(port) + ": all hosts of a session share one port");
}

// The port is none when the text has none. Brackets are removed from the host: in "[::1]:5000" the
// closing one is at 4, so the host is the three characters from 1 and the port starts at 6.
Result<std::pair<std::string, std::optional<std::uint16_t>>> parseHostAndPort(const std::string& text) {
    using Out = std::pair<std::string, std::optional<std::uint16_t>>;
    if (text.empty()) return usageError("empty host");
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close == 1) return usageError("bad IPv6 address: " + text);
        std::string host = text.substr(1, close - 1);
        if (close + 1 == text.size()) return Out{host, std::nullopt};
        if (text[close + 1] != ':') return usageError("bad address: " + text);
        auto port = parsePort(std::string_view(text).substr(close + 2));
        if (!port) return usageError("bad port in " + text);
        return Out{host, port};
    }
    const auto colon = text.find(':');
    if (colon == std::string::npos) return Out{text, std::nullopt};
    // With two or more colons the whole text is the host, so "::1:5000" has no port; an IPv6
    // address needs brackets to carry one.
    if (text.find(':', colon + 1) != std::string::npos) return Out{text, std::nullopt}; // bare IPv6
    if (colon == 0) return usageError("empty host in " + text);
    auto port = parsePort(std::string_view(text).substr(colon + 1));
    if (!port) return usageError("bad port in " + text);
    return Out{text.substr(0, colon), port};
}

Result<HeadlessOptions> parseHeadlessOptions(const std::vector<std::string>& arguments) {
    HeadlessOptions options;
    bool headless = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Moves the loop's index onto the value, so the next round does not read it as an
        // argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        if (arg == "--headless") {
            headless = true;
            continue;
        }
        if (arg == "--list-receivers") {
            options.listReceivers = true;
            continue;
        }
        if (const Switch sw = switchValue(arg, "--cursor-overlay"); sw != Switch::otherArgument) {
            if (sw == Switch::badValue) return usageError(arg + ": the value is on or off");
            options.cursorOverlay = sw == Switch::on;
            continue;
        }
        if (const Switch sw = switchValue(arg, "--arrow-cursor"); sw != Switch::otherArgument) {
            if (sw == Switch::badValue) return usageError(arg + ": the value is on or off");
            options.arrowCursor = sw == Switch::on;
            continue;
        }
        if (const Switch sw = switchValue(arg, "--adapt"); sw != Switch::otherArgument) {
            if (sw == Switch::badValue) return usageError(arg + ": the value is on or off");
            options.adapt = sw == Switch::on;
            continue;
        }
        // Unknown arguments are refused before a value is fetched, so that one at the end is not
        // reported as lacking a value. A new option with a value must be added here and in the
        // chain below.
        if (arg != "--connect" && arg != "--alternate" && arg != "--duration" && arg != "--stats-json" &&
            arg != "--resolution" && arg != "--pipeline") {
            return usageError("unknown argument " + arg);
        }
        auto v = value();
        if (!v) return usageError(arg + " needs a value");
        if (arg == "--connect") {
            auto hp = parseHostAndPort(*v);
            if (!hp) return hp.error();
            options.host = hp->first;
            // Differs from host once a port or brackets were given; runHeadless compares the two
            // to decide whether to search for a receiver by name.
            options.connectTarget = *v;
            if (hp->second) options.port = *hp->second;
        } else if (arg == "--alternate") {
            auto hp = parseHostAndPort(*v);
            if (!hp) return hp.error();
            // Ports are compared among the alternates only, since --connect may still follow:
            // "a:5000" and "b" agree, and a further "c:6000" fails.
            if (hp->second) {
                if (options.alternatesPort && *options.alternatesPort != *hp->second)
                    return usageError("--alternate: all hosts of a session share one port; " + *v +
                                      " gives another than " + std::to_string(*options.alternatesPort));
                options.alternatesPort = hp->second;
            }
            options.alternates.push_back(hp->first);
        } else if (arg == "--duration") {
            double seconds = 0;
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
            // from_chars also reads "inf" and "nan", hence the finite test; "10s" fails because
            // text is left over.
            if (ec != std::errc() || end != v->data() + v->size() || !std::isfinite(seconds) || seconds <= 0) {
                return usageError("--duration needs a positive number of seconds");
            }
            if (seconds > kMaxDurationSeconds) {
                return usageError("--duration " + *v + " is too long: at most " +
                                  std::to_string(static_cast<long long>(kMaxDurationSeconds)) + " seconds (a year)");
            }
            options.durationSeconds = seconds;
        } else if (arg == "--stats-json") {
            if (v->empty()) return usageError("--stats-json needs a file name");
            options.statsJsonPath = *v;
        } else if (arg == "--resolution") {
            // runHeadless dereferences the same preset lookup without a test, so an unknown name
            // must not get past this point. The pipeline name below is checked for the same
            // reason.
            if (*v != "match" && !VirtualDisplayPreset::preset(*v)) return usageError("unknown resolution " + *v);
            options.resolution = *v;
        } else if (arg == "--pipeline") {
            if (!NetworkProtocol::streamingPipelinePreferenceFromString(*v))
                return usageError("unknown pipeline " + *v);
            options.pipeline = *v;
        }
    }
    if (!headless) return usageError("only --headless is available in this build");
    if (options.listReceivers) {
        if (!options.host.empty()) return usageError("--list-receivers and --connect do not go together");
        return options;
    }
    if (options.host.empty()) return usageError("--connect NAME or HOST is required");
    // Without a port here the session's port is not known yet; runHeadless makes this check again
    // once it has chosen one.
    if (options.port) {
        if (auto checked = checkAlternatesPort(options, *options.port); !checked) return checked.error();
    }
    return options;
}

} // namespace pravex
