// The encoder alone on the pipeline benchmark's picture: the moving test
// pattern (tools/pattern) converted to NV12 by the capture's own converter,
// encoded by the sender's EncoderService on the FFmpeg backend with libx265,
// so preset, tune, rate control, bit rate, key-frame interval and threading
// are the sender's by construction. Frames are prepared before timing; the
// encoder gets them as the sender gives them: at most two in flight and at
// most --max-fps a second. Rates count over a steady window after a warm-up.
//
//   bench_encoder_pattern --size WxH [--warmup S] [--seconds S] [--max-fps N] [--json]
//
// Prints delivered (encoded) frames per second, process CPU time per frame
// (every thread, libx265's pool included), submission-to-output latency
// p50/p95 and the bit rate the encoder produced; --json prints one JSON
// object instead, for bench/pipeline.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "media/x11/nv12_converter.hpp"
#include "pattern_image.hpp"

namespace pravex {
namespace {

// One period of key frames: frame k of the ring is pattern frame k, and the
// jump from the last back to the first lands on a key frame.
constexpr int kRingFrames = static_cast<int>(EncoderService::defaultKeyFrameIntervalFrames);

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::vector<std::shared_ptr<const PixelBuffer>> patternFrames(int width, int height) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::vector<std::shared_ptr<const PixelBuffer>> frames;
    const int chromaHeight = (height + 1) / 2;
    const std::int64_t chromaBytesPerRow = static_cast<std::int64_t>((width + 1) / 2) * 2;
    for (int k = 0; k < kRingFrames; ++k) {
        pattern::render(bgrx.data(), std::int64_t{width} * 4, width, height, static_cast<std::uint64_t>(k));
        const std::size_t lumaSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        auto storage = std::make_shared<std::vector<std::uint8_t>>(
            lumaSize + static_cast<std::size_t>(chromaBytesPerRow) * static_cast<std::size_t>(chromaHeight));
        x11::Nv12Image nv12{storage->data(), width, storage->data() + lumaSize, chromaBytesPerRow, width, height};
        x11::convertBgrxToNv12({bgrx.data(), std::int64_t{width} * 4, width, height}, nv12);
        std::array<PixelBuffer::Plane, 3> planes{};
        planes[0] = {nv12.luma, width, height};
        planes[1] = {nv12.chroma, chromaBytesPerRow, chromaHeight};
        frames.push_back(std::make_shared<PixelBuffer>(width, height, PixelFormat::yuv420, planes, 2, storage));
    }
    return frames;
}

struct Options {
    int width = 1920;
    int height = 1080;
    double warmupSeconds = 2;
    double seconds = 6;
    double maxFps = static_cast<double>(EncoderService::framesPerSecond);
    bool json = false;
};

struct Output {
    double at = 0; // seconds on the benchmark's clock
    double latencyMilliseconds = 0;
    std::size_t bytes = 0;
};

int run(const Options& options) {
    const auto frames = patternFrames(options.width, options.height);

    ffmpeg::FfmpegEncoderOptions encoderOptions;
    encoderOptions.hardwareEncoders = {}; // libx265, as on this machine's sender
    auto service = EncoderService::create(std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>(encoderOptions));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Output> outputs;
    std::uint64_t completed = 0;
    bool failed = false;
    using Clock = std::chrono::steady_clock;
    const auto origin = Clock::now();
    auto secondsNow = [&] { return std::chrono::duration<double>(Clock::now() - origin).count(); };
    service->onEncodedFrame = [&](const EncodedFrame& frame) {
        const double at = secondsNow();
        std::lock_guard lock(mutex);
        ++completed;
        double latency = 0;
        if (frame.metadata.encodeCompleteTimestampNanoseconds) {
            latency = static_cast<double>(*frame.metadata.encodeCompleteTimestampNanoseconds -
                                          frame.metadata.timestampNanoseconds) /
                      1e6;
        }
        outputs.push_back({at, latency, frame.payload.size()});
        changed.notify_all();
    };
    service->onError = [&](const Error& error) {
        std::lock_guard lock(mutex);
        failed = true;
        std::fprintf(stderr, "encoder error: %s\n", error.description().c_str());
        changed.notify_all();
    };

    const double windowStart = options.warmupSeconds;
    const double windowEnd = options.warmupSeconds + options.seconds;
    const double interval = 1.0 / options.maxFps;
    double cpuAtStart = -1;
    double cpuAtEnd = -1;
    double measuredStart = 0;
    double measuredEnd = 0;
    double nextSubmit = 0;
    std::uint64_t index = 0;
    for (;;) {
        const double now = secondsNow();
        if (cpuAtStart < 0 && now >= windowStart) {
            cpuAtStart = processCpuSeconds();
            measuredStart = now;
        }
        if (now >= windowEnd) {
            cpuAtEnd = processCpuSeconds();
            measuredEnd = now;
            break;
        }
        if (now < nextSubmit) {
            std::this_thread::sleep_for(std::chrono::duration<double>(nextSubmit - now));
            continue;
        }
        CapturedFrame frame;
        const auto& image = frames[index % frames.size()];
        frame.metadata.frameIndex = index;
        frame.metadata.timestampNanoseconds = uptimeNanoseconds();
        frame.metadata.width = image->width();
        frame.metadata.height = image->height();
        frame.bytesPerRow = image->bytesPerRow();
        frame.pixelFormat = PixelFormat::yuv420;
        frame.pixelBuffer = image;
        std::unique_lock lock(mutex);
        if (failed) break;
        const std::uint64_t seen = completed;
        lock.unlock();
        if (service->encode(frame)) {
            ++index;
            // Paced like a capture at maxFps; a late frame does not bring a burst.
            nextSubmit = std::max(nextSubmit + interval, now);
            continue;
        }
        // Two frames in flight: wait for one to come out.
        lock.lock();
        changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return completed != seen || failed; });
    }
    std::vector<double> latencies;
    std::size_t bytes = 0;
    {
        std::lock_guard lock(mutex);
        if (failed) return 1;
        for (const auto& output : outputs) {
            if (output.at < measuredStart || output.at > measuredEnd) continue;
            latencies.push_back(output.latencyMilliseconds);
            bytes += output.bytes;
        }
    }
    const double window = measuredEnd - measuredStart;
    const double fps = static_cast<double>(latencies.size()) / window;
    const double cpuPerFrame =
        latencies.empty() ? 0 : (cpuAtEnd - cpuAtStart) * 1e3 / static_cast<double>(latencies.size());
    const double megabitsPerSecond = static_cast<double>(bytes) * 8 / 1e6 / window;
    const double p50 = percentile(latencies, 0.50);
    const double p95 = percentile(latencies, 0.95);
    if (options.json) {
        std::printf("{\"width\": %d, \"height\": %d, \"frames\": %zu, \"windowSeconds\": %.3f, \"fps\": %.2f, "
                    "\"cpuMillisecondsPerFrame\": %.2f, \"latencyP50Milliseconds\": %.2f, "
                    "\"latencyP95Milliseconds\": %.2f, \"megabitsPerSecond\": %.2f}\n",
                    options.width, options.height, latencies.size(), window, fps, cpuPerFrame, p50, p95,
                    megabitsPerSecond);
    } else {
        std::printf("libx265 through EncoderService, %dx%d pattern, %zu frames in %.1f s: %.1f fps, CPU %.1f ms per "
                    "frame, submission to output p50 %.1f ms p95 %.1f ms, %.1f Mbit/s\n",
                    options.width, options.height, latencies.size(), window, fps, cpuPerFrame, p50, p95,
                    megabitsPerSecond);
    }
    return latencies.empty() ? 1 : 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_encoder_pattern --size WxH [--warmup S] [--seconds S] [--max-fps N] [--json]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        auto number = [&] {
            if (!hasValue) usage();
            char* end = nullptr;
            const double value = std::strtod(argv[++i], &end);
            if (end == nullptr || *end != '\0' || !(value > 0)) usage();
            return value;
        };
        if (argument == "--size" && hasValue) {
            char tail = 0;
            if (std::sscanf(argv[++i], "%dx%d%c", &options.width, &options.height, &tail) != 2 || options.width < 16 ||
                options.height < 16 || options.width > 16384 || options.height > 16384) {
                usage();
            }
        } else if (argument == "--warmup") {
            options.warmupSeconds = number();
        } else if (argument == "--seconds") {
            options.seconds = number();
        } else if (argument == "--max-fps") {
            options.maxFps = number();
        } else if (argument == "--json") {
            options.json = true;
        } else {
            usage();
        }
    }
    return options;
}

} // namespace
} // namespace pravex

int main(int argc, char** argv) { return pravex::run(pravex::parse(argc, argv)); }
