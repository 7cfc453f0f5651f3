/*
 * Builds the ordered list of HEVC encoders to try from one static table, and rules out those that
 * cannot open on this machine. The options pick and order the hardware rows, and the software row
 * follows if allowed. A candidate's kind leads back to its row, where the device probe is found.
 */
#include "media/ffmpeg/ffmpeg_encoder_choice.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace pravex::ffmpeg {
namespace {

// With no /dev/dri directory the error overload gives an end iterator, so the loop is skipped and
// the result is false.
bool hasRenderNode() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        // A prefix test: "renderD128" counts, "card0" does not.
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

bool hasCudaDriver() {
    // Shows only that the driver library loads; no CUDA device is queried.
    void* library = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return false;
    dlclose(library);
    return true;
}

struct EncoderRow {
    EncoderKind kind;
    const char* name;
    bool hardware;
    AVPixelFormat inputFormat;
    bool (*deviceIsPresent)(); // null: needs no device
    // Read only when deviceIsPresent is set, so a row with a probe needs a text here.
    const char* missingDevice;
};

const EncoderRow kEncoders[] = {
    {EncoderKind::vaapi, "hevc_vaapi", true, AV_PIX_FMT_NV12, hasRenderNode, "no render node"},
    {EncoderKind::nvenc, "hevc_nvenc", true, AV_PIX_FMT_NV12, hasCudaDriver, "no CUDA driver"},
    {EncoderKind::x265, "libx265", false, AV_PIX_FMT_YUV420P, nullptr, nullptr},
};

const EncoderRow* rowOf(EncoderKind kind) {
    for (const auto& row : kEncoders) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

EncoderCandidate candidateOf(const EncoderRow& row) { return {row.kind, row.name, row.inputFormat}; }

} // namespace

std::vector<EncoderCandidate> encoderCandidates(const FfmpegEncoderOptions& options) {
    std::vector<EncoderCandidate> candidates;
    // The outer loop runs over the options, so their order wins over the table's, and a name given
    // twice is listed twice.
    for (const auto& name : options.hardwareEncoders) {
        for (const auto& row : kEncoders) {
            if (row.hardware && name == row.name) candidates.push_back(candidateOf(row));
        }
    }
    if (options.allowSoftwareEncoder) {
        for (const auto& row : kEncoders) {
            if (!row.hardware) candidates.push_back(candidateOf(row));
        }
    }
    return candidates;
}

std::optional<Unavailable> checkAvailable(const EncoderCandidate& candidate) {
    const EncoderRow* row = rowOf(candidate.kind);
    // The device is probed before FFmpeg is asked, so when both are missing the reason names the
    // device.
    if (row != nullptr && row->deviceIsPresent != nullptr && !row->deviceIsPresent()) {
        return Unavailable{AVERROR(ENODEV), row->missingDevice};
    }
    if (avcodec_find_encoder_by_name(candidate.name.c_str()) == nullptr) {
        return Unavailable{AVERROR_ENCODER_NOT_FOUND, "not built into FFmpeg"};
    }
    return std::nullopt;
}

} // namespace pravex::ffmpeg
