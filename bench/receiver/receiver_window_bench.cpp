// The receiver's window under a steady stream: HEVC frames from the
// sender's own encoder (prepared before timing) are handed to the window as
// the io thread hands them, one every 1/60 s, each stamped with its arrival
// time; the window decodes and presents them on its own thread.
//
//   DISPLAY=$(scripts/xserver start) bench_receiver_window [--size WxH] [--frames N] [--seconds S]
//
// Prints, per size: decode alone (ms per frame, on this thread); in the
// window, the time per frame of each stage (decode on the decoding thread;
// upload, draw and present on the window thread) and their sum, the decode
// plus display cost of one frame; the arrival-to-screen latency p50/p95,
// split at the end of decoding (with that of the key frames alone); the
// frames presented per second, and those decoded but overtaken by a newer
// picture before the screen; this process's CPU time per presented frame
// (every thread; the X server's own work is not included).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "protocol/binary_wire.hpp"
#include "window/video_window.hpp"

namespace pravex::receiver {
namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A grey ramp with a bright bar that moves each frame.
CapturedFrame movingFrame(int width, int height, int index) {
    const std::size_t lumaSize = std::size_t(width) * height;
    auto storage = std::make_shared<std::vector<std::uint8_t>>(lumaSize + lumaSize / 2, 128);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool bar = x >= (index * 24) % width && x < (index * 24) % width + 24;
            (*storage)[std::size_t(y) * width + x] = bar ? 235 : static_cast<std::uint8_t>(16 + (x + y) % 200);
        }
    }
    std::array<PixelBuffer::Plane, 3> planes{};
    planes[0] = {storage->data(), width, height};
    planes[1] = {storage->data() + lumaSize, width, height / 2};
    CapturedFrame frame;
    frame.metadata.frameIndex = static_cast<std::uint64_t>(index);
    frame.metadata.timestampNanoseconds = uptimeNanoseconds();
    frame.metadata.width = width;
    frame.metadata.height = height;
    frame.pixelFormat = PixelFormat::yuv420;
    frame.pixelBuffer = std::make_shared<PixelBuffer>(width, height, PixelFormat::yuv420, planes, 2, storage);
    frame.bytesPerRow = width;
    return frame;
}

std::vector<Bytes> encode(int width, int height, int count) {
    auto service = EncoderService::create(std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> records;
    bool failed = false;
    service->onEncodedFrame = [&](const EncodedFrame& frame) {
        std::lock_guard lock(mutex);
        records.push_back(*BinaryFrameWire::serialize(frame, false));
        changed.notify_all();
    };
    service->onError = [&](const Error&) {
        std::lock_guard lock(mutex);
        failed = true;
        changed.notify_all();
    };
    for (int i = 0; i < count; ++i) {
        if (!service->encode(movingFrame(width, height, i))) return {};
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return failed || records.size() > static_cast<std::size_t>(i); });
        if (failed) return {};
    }
    return records;
}

int run(int width, int height, int frameCount, double seconds) {
    std::fprintf(stderr, "encoding %d frames of %dx%d...\n", frameCount, width, height);
    auto records = encode(width, height, frameCount);
    if (records.empty()) {
        std::fprintf(stderr, "the encoder does not run here\n");
        return 1;
    }
    // Decode alone, on this thread.
    double decodeMs = 0;
    {
        auto decoder = makeFrameDecoder();
        if (!decoder) return 1;
        auto start = uptimeNanoseconds();
        for (const auto& record : records) {
            auto parsed = BinaryFrameWire::parse(record);
            if (!parsed) {
                std::fprintf(stderr, "unreadable record: %s\n", parsed.error().description().c_str());
                return 1;
            }
            if (auto picture = decoder->decode(*parsed); !picture) {
                std::fprintf(stderr, "decoding failed: %s\n", picture.error().description().c_str());
                return 1;
            }
        }
        decodeMs = static_cast<double>(uptimeNanoseconds() - start) / 1e6 / static_cast<double>(records.size());
    }

    VideoWindow::Settings settings;
    settings.decoders = [] { return makeFrameDecoder(); };
    settings.scale = 1;
    auto window = VideoWindow::open(settings);
    if (!window) {
        std::fprintf(stderr, "no window: %s\n", window.error().description().c_str());
        return 1;
    }
    const std::uint64_t stream = 1;
    (*window)->startStream(stream);
    std::mutex mutex;
    std::size_t failures = 0;
    (*window)->onDecodeReport = [&](const DecodeReport& report) {
        std::lock_guard lock(mutex);
        if (report.kind != DecodeReport::Kind::decoded) ++failures;
    };

    const auto interval = std::chrono::nanoseconds(1'000'000'000 / 60);
    const int total = static_cast<int>(seconds * 60);
    const int warmup = 30;
    std::vector<std::uint64_t> arrivals(static_cast<std::size_t>(total));
    std::vector<double> latencies;
    std::uint64_t lastSeen = ~0ull;
    int presented = 0;
    auto collect = [&] {
        auto shown = (*window)->latestPresented(stream);
        if (!shown || shown->frameIndex == lastSeen) return;
        lastSeen = shown->frameIndex;
        // Frames handed over before the measurement started do not count,
        // however late they reach the screen.
        if (shown->frameIndex < static_cast<std::uint64_t>(warmup)) return;
        ++presented;
        latencies.push_back(static_cast<double>(shown->renderedNanoseconds - shown->arrivalNanoseconds) / 1e6);
    };
    double cpuStart = 0;
    std::uint64_t wallStart = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
        if (i == warmup) {
            cpuStart = cpuSeconds();
            wallStart = uptimeNanoseconds();
        }
        const auto& record = records[static_cast<std::size_t>(i) % records.size()];
        auto parsed = BinaryFrameWire::parse(record);
        PresentableFrame frame;
        frame.stream = stream;
        frame.body = record;
        frame.frameIndex = static_cast<std::uint64_t>(i);
        frame.isKeyFrame = parsed->header.isKeyFrame;
        frame.senderTimestampNanoseconds = parsed->header.timestampNanoseconds;
        frame.arrivalNanoseconds = uptimeNanoseconds();
        arrivals[static_cast<std::size_t>(i)] = frame.arrivalNanoseconds;
        (*window)->submit(std::move(frame));
        next += interval;
        while (std::chrono::steady_clock::now() < next) {
            collect();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    for (int i = 0; i < 50; ++i) {
        collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The way to the screen in two parts: waiting for the decoder and
    // decoding, then handing over, uploading and presenting.
    std::vector<double> toDecoded, toScreen, keyFrames;
    for (const auto& timing : (*window)->frameTimings()) {
        if (timing.frameIndex < static_cast<std::uint64_t>(warmup)) continue;
        toDecoded.push_back(static_cast<double>(timing.decodedNanoseconds - timing.arrivalNanoseconds) / 1e6);
        toScreen.push_back(static_cast<double>(timing.renderedNanoseconds - timing.decodedNanoseconds) / 1e6);
        if (timing.isKeyFrame)
            keyFrames.push_back(static_cast<double>(timing.renderedNanoseconds - timing.arrivalNanoseconds) / 1e6);
    }
    const double wall = static_cast<double>(uptimeNanoseconds() - wallStart) / 1e9;
    const double cpu = cpuSeconds() - cpuStart;
    const auto costs = (*window)->costs();
    auto per = [](std::uint64_t nanoseconds, std::uint64_t frames) {
        return frames ? static_cast<double>(nanoseconds) / 1e6 / static_cast<double>(frames) : 0.0;
    };
    const double decodeInWindow = per(costs.decodeNanoseconds, costs.decodedFrames);
    const double upload = per(costs.uploadNanoseconds, costs.presentedFrames);
    const double draw = per(costs.drawNanoseconds, costs.presentedFrames);
    const double present = per(costs.presentNanoseconds, costs.presentedFrames);
    std::printf("%dx%d (%s renderer): decode alone %.2f ms/frame\n"
                "  in the window: decode %.2f + upload %.2f + draw %.2f + present %.2f = %.2f ms/frame "
                "(decode + display)\n"
                "  arrival-to-screen p50 %.2f ms, p95 %.2f ms (arrival to decoded p50 %.2f, p95 %.2f; decoded to "
                "screen p50 %.2f, p95 %.2f; key frames p50 %.2f); %.1f of 60 frames/s presented; "
                "%llu decoded frames overtaken before the screen; %.2f ms CPU/frame in this process; "
                "%zu frames not decoded\n",
                width, height, (*window)->rendererName().c_str(), decodeMs, decodeInWindow, upload, draw, present,
                decodeInWindow + upload + draw + present, percentile(latencies, 0.5), percentile(latencies, 0.95),
                percentile(toDecoded, 0.5), percentile(toDecoded, 0.95), percentile(toScreen, 0.5),
                percentile(toScreen, 0.95), percentile(keyFrames, 0.5), presented / wall,
                static_cast<unsigned long long>(costs.overtakenFrames), presented ? cpu * 1e3 / presented : 0.0,
                failures);
    return 0;
}

} // namespace
} // namespace pravex::receiver

int main(int argc, char** argv) {
    std::vector<std::pair<int, int>> sizes;
    int frames = 60;
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--size") {
            int w = 0, h = 0;
            if (std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2 && w > 0 && h > 0) sizes.emplace_back(w, h);
        } else if (option == "--frames") {
            frames = std::max(2, std::atoi(argv[i + 1]));
        } else if (option == "--seconds") {
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        }
    }
    if (sizes.empty()) sizes = {{1920, 1080}, {3024, 1964}};
    int status = 0;
    for (auto [w, h] : sizes)
        status |= pravex::receiver::run(w, h, frames, seconds);
    return status;
}
