// The latency a person feels: from the moment the test pattern sent a new
// picture to the X server until the stream's frame showing it had arrived.
// pravex-pattern --time-code draws that moment into each picture
// (tools/pattern/time_code.hpp); this program records the sender's stream on
// its way to the receiver and reads the moments back from the decoded frames.
//
//   bench_change_latency tap LISTEN_PORT TARGET_PORT RECORDING
//       Accepts one connection on 127.0.0.1:LISTEN_PORT, connects to
//       127.0.0.1:TARGET_PORT and passes bytes both ways unchanged. What the
//       sender sends is written to RECORDING with the CLOCK_MONOTONIC time at
//       which each read returned. Prints "listening" once bound. Ends when
//       either side closes.
//   bench_change_latency read RECORDING [FROM_NS TO_NS [WIDTHxHEIGHT]]
//       Cuts the recording into stream records, decodes the video frames in
//       order and prints one JSON object: per frame that shows a picture no
//       earlier frame showed, arrival (when the read holding its last byte
//       returned) minus the moment in the picture; p50/p95 over the frames
//       that arrived within [FROM_NS, TO_NS] when given; and how many frames
//       had no readable code. WIDTHxHEIGHT is the screen the pattern was
//       drawn on, for a stream that carries it smaller (default: each
//       frame's own size).
//   bench_change_latency read-annexb RECORDING [FROM_NS TO_NS [WIDTHxHEIGHT]]
//       The same for another encoder's Annex-B stream, recorded one access
//       unit per record with its arrival time (hevc_sink.py --record).
//
// The tap's reads are where the frame arrives: the hop to the receiver
// after it is not counted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/ffmpeg/hevc_decoder.hpp"
#include "media/ffmpeg/hevc_nal_units.hpp"
#include "pattern_image.hpp"
#include "protocol/binary_wire.hpp"
#include "protocol/stream_record.hpp"
#include "time_code.hpp"

namespace {

std::uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

int fail(const char* what) {
    std::fprintf(stderr, "bench_change_latency: %s: %s\n", what, std::strerror(errno));
    return 1;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int tap(int listenPort, int targetPort, const char* path) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) return fail(path);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(listenPort);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
    if (::listen(server, 1) != 0) return fail("listen");
    std::printf("listening\n");
    std::fflush(stdout);
    const int sender = ::accept(server, nullptr, nullptr);
    if (sender < 0) return fail("accept");
    ::close(server);
    const int receiver = ::socket(AF_INET, SOCK_STREAM, 0);
    address = loopback(targetPort);
    if (::connect(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("connect");
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(receiver, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    std::vector<std::uint8_t> buffer(1 << 20);
    pollfd fds[2] = {{sender, POLLIN, 0}, {receiver, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                std::fclose(out);
                return 0;
            }
            if (i == 0) {
                const std::uint64_t at = monotonicNanoseconds();
                const auto length = static_cast<std::uint32_t>(n);
                std::fwrite(&at, sizeof at, 1, out);
                std::fwrite(&length, sizeof length, 1, out);
                std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out);
            }
            if (!writeAll(i == 0 ? receiver : sender, buffer.data(), static_cast<std::size_t>(n))) {
                std::fclose(out);
                return 0;
            }
        }
    }
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Reads the time code back from decoded frames in stream order and keeps,
// per frame that shows something no earlier frame showed, arrival minus the
// moment in the picture.
class CodeReader {
public:
    CodeReader(std::uint64_t from, std::uint64_t to, int screenWidth, int screenHeight)
        : from_(from), to_(to), screenWidth_(screenWidth), screenHeight_(screenHeight) {}

    // One frame that arrived at `at` (CLOCK_MONOTONIC, nanoseconds).
    void frame(std::uint64_t at, const pravex::Result<pravex::ffmpeg::DecodedPicture>& picture) {
        ++frames_;
        const bool inWindow = to_ == 0 || (at >= from_ && at <= to_);
        measuredFrames_ += inWindow;
        if (!picture) {
            ++undecoded_;
            return;
        }
        const int width = picture->width();
        const int height = picture->height();
        const int drawnWidth = screenWidth_ > 0 ? screenWidth_ : width;
        const auto place = pravex::pattern::timeCodePlace(drawnWidth, screenHeight_ > 0 ? screenHeight_ : height);
        if (!place) {
            ++unreadable_;
            return;
        }
        const auto luma = picture->luma();
        const auto code = pravex::pattern::readTimeCode(luma.data(), width, width, height, *place,
                                                        static_cast<double>(width) / drawnWidth);
        if (!code) {
            ++unreadable_;
            return;
        }
        const std::uint64_t shown = pravex::pattern::expandTimeCode(*code, at / 1000);
        if (shown <= highestCode_) {
            ++repeated_; // nothing new on the screen since the last frame
            return;
        }
        highestCode_ = shown;
        if (inWindow) latencies_.push_back(static_cast<double>(at / 1000) / 1e3 - static_cast<double>(shown) / 1e3);
    }

    // Prints the JSON object; status 1 when no change was measured.
    int report() const {
        std::printf("{\"frames\": %zu, \"framesInWindow\": %zu, \"changesInWindow\": %zu, \"repeatedPictures\": %zu, "
                    "\"unreadableCodes\": %zu, \"undecodedFrames\": %zu, \"changeToArrivalP50Milliseconds\": %.2f, "
                    "\"changeToArrivalP95Milliseconds\": %.2f}\n",
                    frames_, measuredFrames_, latencies_.size(), repeated_, unreadable_, undecoded_,
                    percentile(latencies_, 0.5), percentile(latencies_, 0.95));
        return latencies_.empty() ? 1 : 0;
    }

private:
    std::uint64_t from_, to_;
    int screenWidth_, screenHeight_;
    std::uint64_t highestCode_ = 0;
    std::size_t frames_ = 0, unreadable_ = 0, repeated_ = 0, undecoded_ = 0, measuredFrames_ = 0;
    std::vector<double> latencies_;
};

// One record of a recording: the arrival time and the bytes.
bool nextRecord(std::FILE* in, std::uint64_t& at, std::vector<std::uint8_t>& chunk) {
    std::uint32_t length = 0;
    if (std::fread(&at, sizeof at, 1, in) != 1 || std::fread(&length, sizeof length, 1, in) != 1) return false;
    chunk.resize(length);
    return std::fread(chunk.data(), 1, length, in) == length;
}

std::unique_ptr<pravex::ffmpeg::HevcDecoder> makeDecoder() {
    auto decoder = pravex::ffmpeg::HevcDecoder::create();
    if (!decoder) {
        std::fprintf(stderr, "bench_change_latency: %s\n", decoder.error().description().c_str());
        return nullptr;
    }
    return std::move(*decoder);
}

int read(const char* path, CodeReader& reader) {
    std::FILE* in = std::fopen(path, "rb");
    if (!in) return fail(path);
    auto decoder = makeDecoder();
    if (!decoder) return 1;
    pravex::StreamRecordCutter cutter;
    std::vector<std::uint8_t> chunk;
    bool started = false;
    std::uint64_t at = 0;
    while (nextRecord(in, at, chunk)) {
        cutter.append(chunk);
        for (;;) {
            const auto next = cutter.next();
            if (next.outcome != pravex::StreamRecordCutter::Outcome::record) break;
            // Records that are not video frames (the control messages) do not parse as one.
            auto parsed = pravex::BinaryFrameWire::parse(pravex::Bytes::copyOf(next.body));
            if (!parsed) continue;
            if (!started && !parsed->header.isKeyFrame) continue;
            started = true;
            reader.frame(at, decoder->decode(parsed->vps.size() ? std::optional(parsed->vps) : std::nullopt,
                                             parsed->sps.size() ? std::optional(parsed->sps) : std::nullopt,
                                             parsed->pps.size() ? std::optional(parsed->pps) : std::nullopt,
                                             parsed->payload));
        }
        cutter.compactIfConsumedAtLeast(1 << 20);
    }
    std::fclose(in);
    return reader.report();
}

// A recording whose records are whole access units of an Annex-B stream
// (parameter sets in line), as hevc_sink.py --record writes them.
int readAnnexB(const char* path, CodeReader& reader) {
    std::FILE* in = std::fopen(path, "rb");
    if (!in) return fail(path);
    auto decoder = makeDecoder();
    if (!decoder) return 1;
    std::vector<std::uint8_t> unit;
    std::vector<std::uint8_t> payload;
    bool started = false;
    std::uint64_t at = 0;
    while (nextRecord(in, at, unit)) {
        payload.clear();
        bool key = false;
        for (auto nal : pravex::hevc::splitAnnexB(unit)) {
            const int type = pravex::hevc::nalUnitType(nal);
            key = key || pravex::hevc::isIrap(type);
            pravex::hevc::appendLengthPrefixed(payload, nal);
        }
        if (payload.empty() || (!started && !key)) continue;
        started = true;
        reader.frame(at, decoder->decode(std::nullopt, std::nullopt, std::nullopt, pravex::Bytes(std::move(payload))));
        payload = {};
    }
    std::fclose(in);
    return reader.report();
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "tap") return tap(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    const std::string mode = argc >= 3 ? argv[1] : "";
    if ((argc == 3 || argc == 5 || argc == 6) && (mode == "read" || mode == "read-annexb")) {
        int screenWidth = 0;
        int screenHeight = 0;
        if (argc == 6 && std::sscanf(argv[5], "%dx%d", &screenWidth, &screenHeight) != 2) screenWidth = -1;
        if (screenWidth >= 0) {
            CodeReader reader(argc >= 5 ? std::strtoull(argv[3], nullptr, 10) : 0,
                              argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 0, screenWidth, screenHeight);
            return mode == "read" ? read(argv[2], reader) : readAnnexB(argv[2], reader);
        }
    }
    std::fprintf(stderr, "usage: bench_change_latency tap LISTEN_PORT TARGET_PORT RECORDING\n"
                         "       bench_change_latency read RECORDING [FROM_NS TO_NS [WIDTHxHEIGHT]]\n"
                         "       bench_change_latency read-annexb RECORDING [FROM_NS TO_NS [WIDTHxHEIGHT]]\n");
    return 2;
}
