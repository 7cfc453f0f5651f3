/*
 * Stamps the X11 domain on a numeric code and its text.
 */
#include "x11/x11_error.hpp"

namespace pravex::x11 {

Error makeX11Error(X11ErrorCode code, std::string text) {
    return Error(kX11ErrorDomain, static_cast<std::int64_t>(code), std::move(text));
}

} // namespace pravex::x11
