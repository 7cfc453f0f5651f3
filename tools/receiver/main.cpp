// pravex-receiver: the reference receiver. Answers the handshake and the
// heartbeats, counts and decodes the video, and on request misbehaves in
// the ways the sender must survive.

#include <unistd.h>

#include <csignal>
#include <memory>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include "advertisement/receiver_advertiser.hpp"
#include "base/log.hpp"
#include "decoding/frame_decoder.hpp"
#include "network/receiver_server.hpp"
#include "options/receiver_options.hpp"
#if PRAVEX_RECEIVER_WINDOW
#include <asio/post.hpp>

#include "window/video_window.hpp"
#endif

// The window's libraries keep some of what they set up until the process
// ends (libdbus its connection, Mesa its OpenGL state from the renderer
// probe). They are not ours to free, so sanitizer builds do not report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libGLX\nleak:libLLVM\nleak:libdbus-1.so\n"; }

namespace {

std::string hostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "pravex-receiver";
    return buffer;
}

} // namespace

int main(int argc, char** argv) {
    using namespace pravex;
    using namespace pravex::receiver;

    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto parsed = parseReceiverArguments(arguments);
    if (!parsed) {
        std::fprintf(stderr, "pravex-receiver: %s (%s)\n", parsed.error().description().c_str(),
                     std::string(receiverUsage()).c_str());
        return 2;
    }
    ReceiverOptions options = std::move(*parsed);
    if (options.showVersion) {
        std::printf("pravex-receiver %s\n", PRAVEX_VERSION);
        return 0;
    }
    if (options.showHelp) {
        std::printf("%s\n%s\n", std::string(receiverUsage()).c_str(), std::string(receiverHelp()).c_str());
        return 0;
    }
    // A name given on the command line is advertised over DNS-SD.
    const bool advertise = options.advertise && !options.name.empty();
    if (options.name.empty()) options.name = hostName();
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context context(1);
    // Set once the server exists; the window's callbacks run on its own thread.
    std::function<void()> windowClosed;
    std::function<void(const ReceiverDisplayMetrics&)> metricsChanged;
#if PRAVEX_RECEIVER_WINDOW
    std::unique_ptr<VideoWindow> window;
    if (options.window) {
        VideoWindow::Settings settings;
        settings.title = fmt::format("{} - pravex-receiver", options.name);
        settings.monitorName = options.monitorName;
        settings.scale = options.scale;
        settings.decoders = [] { return makeFrameDecoder(); };
        settings.onCloseRequested = [&] { asio::post(context, [&] { windowClosed(); }); };
        settings.onDisplayMetrics = [&](const ReceiverDisplayMetrics& metrics) {
            asio::post(context, [&, metrics] { metricsChanged(metrics); });
        };
        auto opened = VideoWindow::open(std::move(settings));
        if (!opened) {
            log::linef("[Receiver] {}", opened.error().description());
            return 1;
        }
        window = std::move(*opened);
        if (!options.metricsGiven) options.displayMetrics = window->displayMetrics();
    }
#else
    if (options.window) {
        log::line("[Receiver] This build has no window (SDL2 was missing); run it without --window");
        return 1;
    }
#endif
    ReceiverServer server(context, options, [] { return makeFrameDecoder(); });
#if PRAVEX_RECEIVER_WINDOW
    if (window) server.setPresenter(window.get());
#endif
    metricsChanged = [&](const ReceiverDisplayMetrics& metrics) {
        if (!options.metricsGiven) server.updateDisplayMetrics(metrics);
    };
    if (auto status = server.start(); !status) {
        log::linef("[Receiver] {}", status.error().description());
        return 1;
    }

    std::unique_ptr<ReceiverAdvertiser> advertiser;
    if (advertise) {
        advertiser = std::make_unique<ReceiverAdvertiser>(options.name, options.listenHost,
                                                          server.localEndpoint().port(), options.displayMetrics);
    }

    auto finish = [&](const std::string& reason) {
        advertiser.reset(); // withdrawn before the listener closes
        server.stop(reason);
        context.stop();
    };
    windowClosed = [&] { finish("window closed"); };
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code ec, int signal) {
        if (!ec) finish(signal == SIGINT ? "interrupted" : "terminated");
    });
    asio::signal_set keyFrameSignal(context, SIGUSR1);
    std::function<void()> awaitKeyFrameSignal = [&] {
        keyFrameSignal.async_wait([&](std::error_code ec, int) {
            if (ec) return;
            server.requestKeyFrame("asked for by SIGUSR1");
            awaitKeyFrameSignal();
        });
    };
    awaitKeyFrameSignal();
    asio::steady_timer durationTimer(context);
    if (options.durationSeconds) {
        durationTimer.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*options.durationSeconds)));
        durationTimer.async_wait([&](std::error_code ec) {
            if (!ec) finish("duration reached");
        });
    }
    context.run();
#if PRAVEX_RECEIVER_WINDOW
    // Its thread reports to the server: it goes first.
    window.reset();
#endif
    return 0;
}
