/*
 * Pairs each error enum with an errorDomain overload, so that the enum's type alone selects the
 * domain text and its value serves as the code within that domain. Codes start at 1 in each enum,
 * so equal numbers from different enums are told apart only by the domain.
 */
#pragma once
// The receiver's own errors, one enum per domain, built with makeError.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace pravex::receiver {

enum class ReceiverArgumentsError : std::int64_t { invalid = 1 };
// The parameter has no name because only its type matters: it picks the overload.
constexpr std::string_view errorDomain(ReceiverArgumentsError) { return "ReceiverArguments"; }

enum class ReceiverServerError : std::int64_t { cannotResolve = 1, cannotListen = 2, cannotOpenFrameLog = 3 };
constexpr std::string_view errorDomain(ReceiverServerError) { return "ReceiverServer"; }

enum class ReceiverStatsError : std::int64_t { cannotOpen = 1, cannotWrite = 2, cannotRename = 3 };
constexpr std::string_view errorDomain(ReceiverStatsError) { return "ReceiverStats"; }

enum class PngWriterError : std::int64_t { badPicture = 1, cannotOpen = 2, cannotCreate = 3, cannotWrite = 4 };
constexpr std::string_view errorDomain(PngWriterError) { return "PNGWriter"; }

enum class HevcPictureError : std::int64_t { cannotConvert = 1 };
constexpr std::string_view errorDomain(HevcPictureError) { return "HevcPicture"; }

enum class VideoWindowError : std::int64_t { failed = 1 };
constexpr std::string_view errorDomain(VideoWindowError) { return "VideoWindow"; }

} // namespace pravex::receiver
