// Captures one RandR monitor for a while through the X11 backend and prints
// the frame rate reached and the CPU time spent per frame, by this process
// and (with --server-pid) by the X server. Frames are let go at once, as a
// fast encoder would.
//
//   pravex-capture-rate --display :50 --index 1 --seconds 10 --fps 60 [--server-pid PID] [--cursor]

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.hpp"
#include "media/x11/x11_capture_platform.hpp"

namespace {

// User and system time of this process since it started, summed over its threads. The parts are
// added as whole seconds plus microseconds: 2 s and 500,000 µs give 2.5. The value only grows, so
// main subtracts two readings.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc.
double otherCpuSeconds(long pid) {
    // A pid of 0, the default without --server-pid, gives 0 in both readings, and the server's
    // share is then printed as 0.00.
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
    // Searching from the end finds the real closing one. An unreadable file gives an empty text,
    // finds nothing and counts as 0.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping ") " puts the stream at the third field, so the loop starts counting at 3 and adds
    // fields 14 (utime) and 15 (stime).
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    // The kernel reports clock ticks. At 100 ticks a second, 250 user and 50 system ticks give 3.0
    // s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv) {
    std::string display;
    int index = 0;
    double seconds = 10;
    int fps = 60;
    long serverPid = 0;
    bool cursor = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Steps i past the value it takes, so the loop doesn't read the value as an option. With
        // nothing left it returns an empty string, which atoi, atol and atof turn into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--display")
            display = next();
        else if (arg == "--index")
            index = std::atoi(next().c_str());
        else if (arg == "--seconds")
            seconds = std::atof(next().c_str());
        else if (arg == "--fps")
            fps = std::atoi(next().c_str());
        else if (arg == "--server-pid")
            serverPid = std::atol(next().c_str());
        else if (arg == "--cursor")
            cursor = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    pravex::x11::X11CapturePlatform platform(display);
    std::vector<pravex::CaptureDisplay> displays;
    std::string failure;
    // The callback fills locals of main, and they are read right after the call, so it has to have
    // run by the time the call returns.
    platform.getShareableContent([&](const pravex::Result<pravex::ShareableContent>& r) {
        if (r.ok()) {
            displays = r.value().displays;
        } else {
            failure = r.error().description();
        }
    });
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    // The sign is tested before the cast to an unsigned type. An empty display list refuses any
    // index.
    if (index < 0 || static_cast<std::size_t>(index) >= displays.size()) {
        std::fprintf(stderr, "no display %d\n", index);
        return 1;
    }
    const pravex::CaptureDisplay target = displays[static_cast<std::size_t>(index)];

    pravex::CaptureStreamConfiguration configuration;
    // Clearing the lowest bit rounds down to even, 1367 to 1366, because 4:2:0 chroma has one
    // sample for two pixels in each direction.
    configuration.width = target.width & ~std::int64_t{1};
    configuration.height = target.height & ~std::int64_t{1};
    configuration.minimumFrameInterval = pravex::CaptureTime{1, fps};
    configuration.showsCursor = cursor;

    // Raised in the output handler on the queue while main reads them, hence atomic.
    std::atomic<long> complete{0};
    std::atomic<long> idle{0};
    auto queue = std::make_shared<pravex::SerialQueue>("capture.rate");
    auto stream = platform.makeStream(platform.makeContentFilter(target), configuration, [](const pravex::Error& e) {
        std::fprintf(stderr, "stream stopped: %s\n", e.description().c_str());
    });
    // A sample without a pixel buffer counts as idle and stays out of the per-frame figures.
    // Nothing keeps the sample after the handler returns.
    stream->addStreamOutput(pravex::CaptureOutputType::screen, queue, [&](const pravex::CaptureSample& sample) {
        if (sample.pixelBuffer)
            ++complete;
        else
            ++idle;
    });

    // The first second warms up (buffers, server caches) and is not counted.
    std::promise<std::optional<pravex::Error>> started;
    // The promise turns the callback into a wait: main blocks until the start is reported, and an
    // empty optional means success.
    stream->startCapture([&](std::optional<pravex::Error> e) { started.set_value(std::move(e)); });
    if (auto error = started.get_future().get()) {
        std::fprintf(stderr, "%s\n", error->description().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Baselines taken after the warm-up. The figures are differences from these, so start-up work
    // is left out.
    const long complete0 = complete.load();
    const long idle0 = idle.load();
    const double cpu0 = processCpuSeconds();
    const double server0 = otherCpuSeconds(serverPid);
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long frames = complete.load() - complete0;
    const long idleFrames = idle.load() - idle0;
    const double cpu = processCpuSeconds() - cpu0;
    const double server = otherCpuSeconds(serverPid) - server0;
    // The time that really passed, as a sleep can run longer than asked: 600 frames in 10.02 s are
    // 59.9 fps, not 60.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    stream->stopCapture({});
    // An empty job on the serial queue waits for the handlers queued before it. They hold
    // references to complete and idle, which end with main.
    queue->sync([] {});

    // CPU time is divided by complete frames only: 1.2 s over 600 frames is 2.00 ms. With no
    // frames it prints 0 instead of dividing by zero.
    std::printf("pravex %lldx%lld: %ld frames (+%ld idle) in %.2f s = %.1f fps; CPU per frame %.2f ms (capture "
                "process) + %.2f ms (X server)\n",
                static_cast<long long>(configuration.width), static_cast<long long>(configuration.height), frames,
                idleFrames, wall, frames / wall, frames ? cpu * 1000 / frames : 0.0,
                frames ? server * 1000 / frames : 0.0);
    return 0;
}
