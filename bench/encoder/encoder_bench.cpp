// Encoder speed on desktop-like content: the EncoderService on the FFmpeg
// backend (libx265) against the ffmpeg command line with the same preset and
// parameters on the same frames, in the same run.
//
//   bench_encoder [--frames N] [--presets ultrafast,superfast] [--sizes 1920x1080,2560x1440] [--no-cli]
//
// Per case: frames per second with up to two frames in flight (as the sender
// runs), per-frame latency p50/p95 with one frame at a time (submission to
// output, the record's own timestamps), the session set-up time, and the
// command line's frames per second with its start-up and encoder set-up
// subtracted (a one-frame run timed separately).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/clock.hpp"
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Glyph-like marks on a 7×12 grid: a page of text.
bool isGlyphPixel(int x, int y) {
    // Splits the picture into cells of 7 by 12 pixels, with gx and gy the place inside the cell.
    // Marks fill columns 0 to 4 and rows 2 to 9; the rest is the gap between letters and lines.
    const int line = y / 12;
    const int column = x / 7;
    const int gx = x % 7;
    const int gy = y % 12;
    if (gx >= 5 || gy < 2 || gy >= 10) return false;
    if ((column * 7 + line * 3) % 11 == 0) return false; // spaces between words
    // The pattern depends on the cell alone, so a mark keeps its shape from frame to frame and
    // moves only with the coordinates passed in. The unsigned product wraps by design.
    const unsigned hash = static_cast<unsigned>(line * 131 + column * 71) * 2654435761u;
    // Each pixel tests one of the low 25 bits. Pixel (9, 15) is gx 2 and gy 3 in its cell, so it
    // tests bit 2 + 5 * 3 = 17. Rows 7 to 9 repeat the bits of rows 2 to 4.
    return ((hash >> (gx + 5 * (gy % 5))) & 1) != 0;
}

enum class Content { scrollingText, movingWindow };

const char* contentName(Content content) {
    return content == Content::scrollingText ? "scrolling text" : "moving window";
}

// One NV12 frame, written directly in BT.709 limited-range values.
std::shared_ptr<const PixelBuffer> makeFrame(int width, int height, Content content, int index) {
    const std::size_t lumaSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Full-size luma followed by half as much interleaved chroma: 2,073,600 + 1,036,800 bytes at
    // 1920x1080. Width and height are taken to be even.
    auto storage = std::make_shared<std::vector<std::uint8_t>>(lumaSize + lumaSize / 2);
    std::uint8_t* luma = storage->data();
    std::uint8_t* chroma = luma + lumaSize;
    // Three rows per frame, added to y when the text is looked up, so the page moves up.
    const int scroll = content == Content::scrollingText ? index * 3 : 0;
    const int windowWidth = width / 3;
    const int windowHeight = height / 3;
    // At a width of 1920 the window is 640 wide and its left edge wraps at 1280: frame 87 puts it
    // at 1278, frame 88 at 12. For scrolling text, -width places it wholly left of the picture, so
    // inWindow is never true.
    const int windowX = content == Content::movingWindow ? (60 + index * 14) % (width - windowWidth) : -width;
    // Starts a quarter down and drifts by less than a third of the height. With the window another
    // third high, it stays inside the picture.
    const int windowY = height / 4 + (content == Content::movingWindow ? (index * 4) % (height / 3) : 0);
    auto inWindow = [&](int x, int y) {
        return x >= windowX && x < windowX + windowWidth && y >= windowY && y < windowY + windowHeight;
    };
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = luma + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            std::uint8_t value = isGlyphPixel(x, y + scroll) ? 45 : 222;
            if (inWindow(x, y)) {
                const int wy = y - windowY;
                if (wy < 28) {
                    value = 92; // title bar
                } else {
                    // Text is looked up relative to the window's corner, so it travels with the
                    // window over a background that stands still. That is motion an encoder can
                    // predict.
                    value = isGlyphPixel(x - windowX + 3, wy) ? 30 : 235;
                }
            }
            row[x] = value;
        }
    }
    for (int cy = 0; cy < height / 2; ++cy) {
        std::uint8_t* row = chroma + static_cast<std::size_t>(cy) * static_cast<std::size_t>(width);
        for (int cx = 0; cx < width / 2; ++cx) {
            // One Cb and Cr pair covers 2x2 pixels, and the upper left of them decides. 128 is
            // neutral grey, so only the title bar has colour.
            const bool title = inWindow(2 * cx, 2 * cy) && 2 * cy - windowY < 28;
            row[2 * cx] = title ? 168 : 128;
            row[2 * cx + 1] = title ? 108 : 128;
        }
    }
    // NV12 needs two planes and the third stays empty. Both point into storage, which is handed
    // over together with them.
    std::array<PixelBuffer::Plane, 3> planes{};
    planes[0] = {luma, width, height};
    planes[1] = {chroma, width, height / 2};
    return std::make_shared<PixelBuffer>(width, height, PixelFormat::yuv420, planes, 2, storage);
}

// Filled by two separate runs: pipelined() sets the set-up time, the rate and the bytes,
// sequential() the two latencies.
struct ServiceFigures {
    double setupMilliseconds = 0;
    double framesPerSecond = 0;
    double p50Milliseconds = 0;
    double p95Milliseconds = 0;
    std::uint64_t payloadBytes = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// One encoder service with its measurements, used for a single pass. The service's callbacks
// update the counters under mutex_ and signal changed_, and the measuring methods wait on that.
// The counts start at zero and are never reset, so each pass needs a new object.
class Run {
public:
    explicit Run(const std::string& preset) {
        ffmpeg::FfmpegEncoderOptions options;
        options.hardwareEncoders = {}; // compare like with like: libx265 on both sides
        options.x265Preset = preset;
        options.x265Threading = ffmpeg::X265Threading::pool; // as the command line
        service_ = EncoderService::create(std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>(options));
        service_->onEncodedFrame = [this](const EncodedFrame& frame) {
            std::lock_guard lock(mutex_);
            ++completed_;
            bytes_ += frame.payload.size();
            // From the timestamp set in frameFor to the end of encoding, in milliseconds. A record
            // without an end time still counts as completed but adds no latency.
            if (frame.metadata.encodeCompleteTimestampNanoseconds) {
                latencies_.push_back(static_cast<double>(*frame.metadata.encodeCompleteTimestampNanoseconds -
                                                         frame.metadata.timestampNanoseconds) /
                                     1e6);
            }
            // The rate is measured up to this moment, so the time the waiting thread needs to wake
            // up isn't charged to the encoder.
            lastOutput_ = Clock::now();
            changed_.notify_all();
        };
        service_->onError = [this](const Error& error) {
            std::lock_guard lock(mutex_);
            // Stays set once an error has come. The waits below test it too; without it they would
            // go on waiting for a frame that isn't coming.
            failed_ = true;
            std::fprintf(stderr, "encoder error: %s\n", error.description().c_str());
            changed_.notify_all();
        };
    }

    // Keeps up to two frames in flight, as the sender does; measures throughput.
    bool pipelined(const std::vector<std::shared_ptr<const PixelBuffer>>& frames, ServiceFigures& figures) {
        // The first frame goes through alone, so its time covers creating the encoder as well as
        // encoding it. The clock for the rate starts afterwards.
        if (!submitAndWait(frames[0], figures.setupMilliseconds)) return false;
        const auto start = Clock::now();
        for (std::size_t i = 1; i < frames.size(); ++i) {
            // A refused frame is taken as a full pipeline: wait until another frame completes or
            // an error comes, then offer it again. Each try builds the record anew, with a fresh
            // timestamp.
            while (!service_->encode(frameFor(frames[i]))) {
                std::unique_lock lock(mutex_);
                if (failed_) return false;
                const std::uint64_t seen = completed_;
                changed_.wait(lock, [&] { return completed_ != seen || failed_; });
            }
        }
        std::unique_lock lock(mutex_);
        // completed_ includes the set-up frame, so 90 frames end the wait at 90, while the rate
        // below divides only the 89 timed ones.
        changed_.wait(lock, [&] { return completed_ == frames.size() || failed_; });
        figures.framesPerSecond =
            static_cast<double>(frames.size() - 1) / std::chrono::duration<double>(lastOutput_ - start).count();
        figures.payloadBytes = bytes_;
        return !failed_;
    }

    // One frame at a time; measures per-frame latency.
    bool sequential(const std::vector<std::shared_ptr<const PixelBuffer>>& frames, ServiceFigures& figures) {
        double ignored = 0;
        // This frame pays for the encoder's set-up, so its latency is cleared before the measured
        // ones. It is already in the list by then, as the callback adds it under the same lock
        // that raises completed_.
        if (!submitAndWait(frames[0], ignored)) return false;
        {
            std::lock_guard lock(mutex_);
            latencies_.clear();
        }
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (!submitAndWait(frames[i], ignored)) return false;
        }
        std::lock_guard lock(mutex_);
        figures.p50Milliseconds = percentile(latencies_, 0.50);
        figures.p95Milliseconds = percentile(latencies_, 0.95);
        return true;
    }

private:
    // Wraps an image as if it had just been captured. The time of this call is the start of the
    // frame's latency; the image itself is shared, not copied.
    static CapturedFrame frameFor(const std::shared_ptr<const PixelBuffer>& image) {
        CapturedFrame frame;
        frame.metadata.timestampNanoseconds = uptimeNanoseconds();
        frame.metadata.width = image->width();
        frame.metadata.height = image->height();
        frame.bytesPerRow = image->bytesPerRow();
        frame.pixelFormat = PixelFormat::yuv420;
        frame.pixelBuffer = image;
        return frame;
    }

    bool submitAndWait(const std::shared_ptr<const PixelBuffer>& image, double& milliseconds) {
        std::uint64_t before = 0;
        {
            std::lock_guard lock(mutex_);
            // Read before submitting. If it were read afterwards, a quick frame could already be
            // counted and the wait below would look for one more.
            before = completed_;
        }
        const auto start = Clock::now();
        // With nothing else in flight a refusal isn't waited out as in pipelined() but ends the
        // pass.
        if (!service_->encode(frameFor(image))) return false;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return completed_ > before || failed_; });
        milliseconds = secondsSince(start) * 1e3;
        return !failed_;
    }

    std::shared_ptr<EncoderService> service_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t completed_ = 0;
    std::uint64_t bytes_ = 0;
    bool failed_ = false;
    std::vector<double> latencies_;
    Clock::time_point lastOutput_;
};

std::string cliCommand(const std::string& file, int width, int height, const std::string& preset, std::int64_t bitrate,
                       int frames) {
    std::ostringstream command;
    // Raw video has no header, so the size, pixel format and rate must be given and must match the
    // file. No B-frames and no lookahead let each frame come out without waiting for later ones,
    // and the output is thrown away.
    command << "ffmpeg -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt nv12 -s " << width << "x" << height
            << " -r 60 -i " << file << " -frames:v " << frames << " -c:v libx265 -preset " << preset
            << " -tune zerolatency -profile:v main -forced-idr 1 -b:v " << bitrate << " -g 60 -keyint_min 1"
            << " -pix_fmt yuv420p -color_range tv -color_primaries bt709 -color_trc bt709 -colorspace bt709"
            << " -x265-params repeat-headers=1:info=0:open-gop=0:bframes=0:rc-lookahead=0:log-level=error"
            << " -f hevc -y /dev/null";
    return command.str();
}

// Frames per second of the command line without its start-up: the difference
// between a full run and a one-frame run.
double cliFramesPerSecond(const std::string& file, int width, int height, const std::string& preset,
                          std::int64_t bitrate, int frames) {
    // A failed command gives -1, which no real duration can be, so the caller can tell it apart.
    auto timed = [&](int count) {
        const auto start = Clock::now();
        if (std::system(cliCommand(file, width, height, preset, bitrate, count).c_str()) != 0) return -1.0;
        return secondsSince(start);
    };
    const double one = timed(1);
    const double all = timed(frames);
    // 0 stands for no result: a run failed, or the full run wasn't longer than the short one and
    // the difference would mean nothing.
    if (one < 0 || all < 0 || all <= one) return 0;
    // Start-up and the first frame are in both times and cancel out. With 0.40 s for one frame and
    // 2.18 s for 90, it is 89 / 1.78 = 50 fps.
    return (frames - 1) / (all - one);
}

struct Size {
    int width;
    int height;
};

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        // Empty items are dropped, so "a,,b" gives two.
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

int run(int argc, char** argv) {
    int frameCount = 90;
    std::vector<std::string> presets{"ultrafast", "superfast"};
    std::vector<Size> sizes{{1920, 1080}, {2560, 1440}};
    bool withCli = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option that lacks its value matches none of the branches that need one and ends in
        // the usage message.
        const bool hasValue = i + 1 < argc;
        if (argument == "--frames" && hasValue) {
            // At least 10 frames, which also covers text that isn't a number, as atoi gives 0 for
            // it.
            frameCount = std::max(10, std::atoi(argv[++i]));
        } else if (argument == "--presets" && hasValue) {
            presets = splitList(argv[++i]);
        } else if (argument == "--sizes" && hasValue) {
            sizes.clear();
            for (const auto& item : splitList(argv[++i])) {
                int w = 0, h = 0;
                // Items that aren't two positive numbers joined by an x are left out without a
                // message.
                if (std::sscanf(item.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) sizes.push_back({w, h});
            }
        } else if (argument == "--no-cli") {
            withCli = false;
        } else {
            std::fprintf(stderr, "usage: bench_encoder [--frames N] [--presets a,b] [--sizes WxH,WxH] [--no-cli]\n");
            return 2;
        }
    }
    // Without the command line tool the service is still measured, and the last column shows 0.0.
    if (withCli && std::system("ffmpeg -hide_banner -version > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "ffmpeg not found; comparing nothing\n");
        withCli = false;
    }

    // Shared memory is preferred so that reading the raw frames doesn't slow the command line down
    // as a disk could. The process id keeps runs at the same time from sharing a file.
    const std::string directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string file = directory + "/pravex-encoder-bench-" + std::to_string(getpid()) + ".nv12";

    std::printf("%d frames per case, libx265 on both sides, %ld processors\n", frameCount,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-10s %-15s %-10s %9s %9s %9s %9s %10s %9s\n", "size", "content", "preset", "setup ms", "fps",
                "p50 ms", "p95 ms", "kbit/frame", "cli fps");
    for (const Size& size : sizes) {
        for (Content content : {Content::scrollingText, Content::movingWindow}) {
            std::vector<std::shared_ptr<const PixelBuffer>> frames;
            // Frames are made before any timing and stay in memory for all presets of the case. 90
            // frames of 1920x1080 take about 280 MB.
            for (int i = 0; i < frameCount; ++i)
                frames.push_back(makeFrame(size.width, size.height, content, i));
            if (withCli) {
                // The same file is overwritten for each size and content. Rows have no padding, so
                // each plane goes out in one write, luma first, which is the layout -pix_fmt nv12
                // expects.
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                for (const auto& frame : frames) {
                    out.write(reinterpret_cast<const char*>(frame->plane(0).data),
                              static_cast<std::streamsize>(size.width) * size.height);
                    out.write(reinterpret_cast<const char*>(frame->plane(1).data),
                              static_cast<std::streamsize>(size.width) * size.height / 2);
                }
            }
            const std::int64_t bitrate =
                NetworkProtocol::recommendedVideoBitrateBps(size.width, size.height, EncoderService::framesPerSecond);
            for (const auto& preset : presets) {
                ServiceFigures figures;
                // Each pass gets an encoder of its own, and the first is destroyed before the
                // second is made, so they don't compete for the processors.
                bool ok = Run(preset).pipelined(frames, figures);
                ok = ok && Run(preset).sequential(frames, figures);
                if (!ok) {
                    std::printf("%dx%d %s %s: encoder failed\n", size.width, size.height, contentName(content),
                                preset.c_str());
                    // A failed preset gets its own line and the remaining cases still run.
                    continue;
                }
                // Runs after both passes are over, so the two encoders never share the machine.
                const double cli =
                    withCli ? cliFramesPerSecond(file, size.width, size.height, preset, bitrate, frameCount) : 0;
                // The bytes include the first frame, so they are divided by the full count:
                // 1,125,000 bytes over 90 frames are 100.0 kbit each.
                std::printf("%-10s %-15s %-10s %9.1f %9.1f %9.2f %9.2f %10.1f %9.1f\n",
                            (std::to_string(size.width) + "x" + std::to_string(size.height)).c_str(),
                            contentName(content), preset.c_str(), figures.setupMilliseconds, figures.framesPerSecond,
                            figures.p50Milliseconds, figures.p95Milliseconds,
                            static_cast<double>(figures.payloadBytes) * 8 / 1000 / frameCount, cli);
                // Shows each row as soon as it is ready, even when the output goes to a pipe or a
                // file.
                std::fflush(stdout);
            }
        }
    }
    if (withCli) {
        // Prints the command of the last size and preset, to show the parameters used. The file it
        // names is removed right after.
        std::printf("\ncli: %s\n",
                    cliCommand(file, sizes.back().width, sizes.back().height, presets.back(),
                               NetworkProtocol::recommendedVideoBitrateBps(sizes.back().width, sizes.back().height, 60),
                               frameCount)
                        .c_str());
        std::remove(file.c_str());
    }
    return 0;
}

} // namespace
} // namespace pravex

int main(int argc, char** argv) { return pravex::run(argc, argv); }
