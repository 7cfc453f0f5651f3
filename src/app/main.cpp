// pravex: the sender. Without --headless it is the desktop application;
// `pravex --headless --connect HOST[:PORT] ...` runs the session without
// windows until the duration ends or SIGINT, SIGTERM or SIGHUP.

#include <algorithm>
#include <fstream>
#include <iostream>

#include <asio/signal_set.hpp>

#include "app/headless_discovery.hpp"
#include "app/headless_options.hpp"
#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "display/virtual_display_types.hpp"
#include "session/linux/linux_platform_environment.hpp"
#include "session/sender_stats_snapshot.hpp"

#ifdef PRAVEX_WITH_QT
#include "app/qt/desktop_application.hpp"
#include "app/qt/sender_settings.hpp"
#endif

using namespace pravex;

// libx265 keeps some buffers of every encoder it opens until the process
// ends, as do fontconfig its font cache, libdbus its connection (for the
// desktop application), and GLib and PipeWire their types and plugins (on
// GNOME). They are not ours to free, so sanitizer builds do not report them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libpipewire-0.3.so\nleak:libspa-\n";
}

namespace {

// Time given to the services to finish their teardown (the virtual display
// is removed a moment after it is released) before the process ends.
constexpr auto kTeardownGrace = std::chrono::milliseconds(2300);

// --duration is at most kMaxDurationSeconds, which nanoseconds hold.
std::chrono::nanoseconds durationOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

int runHeadless(const HeadlessOptions& options) {
    auto desktop = chooseDesktop();
    if (!desktop.backends) {
        log::errorLine("[Sender] " + desktop.choice.reason);
        return 1;
    }
    log::line("[Sender] Desktop: " + desktop.choice.reason);
    // The coordinator lives until the process ends; its queue and
    // environment must outlive it, so they are created before it, as statics.
    static RunLoopMainQueue mainQueue;
    static LinuxPlatformEnvironment environment(std::move(desktop.backends));
    SenderRuntime::configure(mainQueue, environment);
    auto coordinator = SenderRuntime::coordinator();

#ifdef PRAVEX_WITH_QT
    // The stored settings first; the command line overrides them.
    SettingsStore settings;
    applyStoredSettings(settings, *coordinator);
    settings.sync();
    const std::uint16_t port = headlessPort(options, settings.load().lastReceiverPort);
#else
    const std::uint16_t port = headlessPort(options, {});
#endif
    if (auto checked = checkAlternatesPort(options, port); !checked) {
        std::cerr << "pravex: " << checked.error().description() << " (" << kHeadlessUsage << ")" << std::endl;
        return 2;
    }
    if (options.resolution) {
        if (*options.resolution == "match") {
            coordinator->setDisplayResolutionPreference(
                SenderSessionCoordinator::DisplayResolutionPreference::matchReceiver);
        } else {
            coordinator->setPreferredDisplayPreset(*VirtualDisplayPreset::preset(*options.resolution));
            coordinator->setDisplayResolutionPreference(
                SenderSessionCoordinator::DisplayResolutionPreference::fixedPreset);
        }
    }
    if (options.pipeline) {
        coordinator->setStreamingPipelinePreference(
            *NetworkProtocol::streamingPipelinePreferenceFromString(*options.pipeline));
    }

    if (options.cursorOverlay) coordinator->setUseReceiverSideCursorOverlay(*options.cursorOverlay);
    if (options.arrowCursor) coordinator->setUseDynamicCursorAppearanceMirroring(!*options.arrowCursor);
    if (options.adapt) coordinator->setAdaptsStream(*options.adapt);

    SenderStatsSnapshot finalSnapshot;
    int exitCode = 0;
    bool stopping = false;
    auto finish = [&](int code) {
        if (stopping) return;
        stopping = true;
        exitCode = code;
        finalSnapshot = SenderStatsSnapshot(coordinator.get());
        coordinator->stopSession();
        mainQueue.asyncAfter(kTeardownGrace, [&] { mainQueue.stop(); });
    };

    // A rejected session is not retried: end the program with it, showing
    // the figures as they stood when it failed (the closed connection that
    // follows a rejection returns the state to idle at once). The check runs
    // after the current step, once the coordinator has finished updating its
    // fields.
    std::optional<SenderStatsSnapshot> failedSnapshot;
    coordinator->onChange = [&] {
        if (stopping || !coordinator->state().is(SessionState::Kind::failed)) return;
        failedSnapshot = SenderStatsSnapshot(coordinator.get());
        mainQueue.async([&] {
            if (stopping || !failedSnapshot || coordinator->shouldMaintainConnection()) return;
            log::line("[Sender] Session ended: " + failedSnapshot->stateText);
            finish(1);
            finalSnapshot = *failedSnapshot;
        });
    };

    // Ctrl+C, kill and the end of the login session stop the session in
    // order, so that the virtual display goes with the program.
    asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&](const std::error_code& ec, int signal) {
        if (ec) return;
        log::linef("[Sender] Stopping on signal {}", signal);
        finish(0);
    });
    if (options.durationSeconds) mainQueue.asyncAfter(durationOf(*options.durationSeconds), [&] { finish(0); });

    auto connectTo = [coordinator](const std::string& host, const std::vector<std::string>& alternates,
                                   std::uint16_t port) {
        coordinator->connect(host, alternates, port, NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    };
    // A name that is not an address and has no port may be a receiver's
    // DNS-SD name: look for it first, and fall back to it as a host name.
    const bool mayBeReceiverName = options.connectTarget == options.host && !isNumericHost(options.host);
    if (mayBeReceiverName) {
        findReceiverByName(mainQueue, *SenderRuntime::discoveryService(), options.host, kHeadlessDiscoveryWait,
                           [&, connectTo](std::optional<DiscoveredReceiver> receiver) {
                               if (stopping) return;
                               if (!receiver) {
                                   log::line("[Sender] No receiver named \"" + options.host +
                                             "\" found; connecting to it as a host name");
                                   connectTo(options.host, options.alternates, port);
                                   return;
                               }
                               auto target = connectionTarget(*receiver);
                               if (auto checked = checkAlternatesPort(options, target.port); !checked) {
                                   log::errorLine("[Sender] " + checked.error().description());
                                   finish(2);
                                   return;
                               }
                               log::line("[Sender] Found receiver \"" + logSafeText(receiver->displayName) + "\" at " +
                                         logSafeText(receiver->endpointSummary));
                               target.alternates.insert(target.alternates.end(), options.alternates.begin(),
                                                        options.alternates.end());
                               connectTo(target.host, target.alternates, target.port);
                           });
    } else {
        connectTo(options.host, options.alternates, port);
    }
    mainQueue.run();
    signals.cancel();
    coordinator->onChange = nullptr;

    for (const auto& line : finalSnapshot.lines())
        log::line(line);
    if (options.statsJsonPath) {
        std::ofstream out(*options.statsJsonPath);
        out << finalSnapshot.json() << '\n';
        if (!out) {
            log::errorLine("[Sender] Could not write " + *options.statsJsonPath);
            return 1;
        }
    }
    return exitCode;
}

// Browses for the wait (or --duration) and prints one line per receiver.
int listReceivers(const HeadlessOptions& options) {
    static RunLoopMainQueue mainQueue;
    // Listing needs no desktop: the X11 backends are made and never used.
    static LinuxPlatformEnvironment environment(makeX11DesktopBackends());
    SenderRuntime::configure(mainQueue, environment);
    auto discovery = SenderRuntime::discoveryService();
    discovery->startBrowsing();
    const auto wait = options.durationSeconds ? durationOf(*options.durationSeconds)
                                              : std::chrono::nanoseconds(kHeadlessDiscoveryWait);
    mainQueue.asyncAfter(wait, [&] { mainQueue.stop(); });
    asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) mainQueue.stop();
    });
    mainQueue.run();
    signals.cancel();
    const auto receivers = discovery->receivers();
    const auto error = discovery->lastErrorMessage();
    discovery->stopBrowsing();
    for (const auto& receiver : receivers)
        std::cout << receiverListLine(receiver) << '\n';
    std::cout.flush();
    if (receivers.empty() && error) {
        log::errorLine("[Sender] " + *error);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Answered before anything looks for a display.
    for (const auto& arg : arguments) {
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << std::endl;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "pravex " << PRAVEX_VERSION << std::endl;
            return 0;
        }
    }
    const bool headless = std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();
    if (!headless) {
        // The application takes only Qt's own single-dash options.
        for (const auto& arg : arguments) {
            if (arg.rfind("--", 0) == 0) {
                std::cerr << "pravex: unknown argument " << arg << " (" << kUsage << ")" << std::endl;
                return 2;
            }
        }
#ifdef PRAVEX_WITH_QT
        return runDesktopApplication(argc, argv);
#else
        std::cerr << "pravex: this build has no desktop application; use --headless (" << kHeadlessUsage << ")"
                  << std::endl;
        return 2;
#endif
    }
    auto options = parseHeadlessOptions(arguments);
    if (!options) {
        std::cerr << "pravex: " << options.error().description() << " (" << kHeadlessUsage << ")" << std::endl;
        return 2;
    }
    if (options->listReceivers) return listReceivers(*options);
    return runHeadless(*options);
}
