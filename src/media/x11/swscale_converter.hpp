#pragma once
// BGRX to NV12 (BT.709, limited range) through libswscale, with scaling.
// The capture stream uses it when the configured size is smaller than the
// monitor; the plain same-size path uses convertBgrxToNv12, which measured
// faster. One converter per thread; it keeps the scaler's state.

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "media/x11/nv12_converter.hpp"

struct SwsContext;

namespace pravex::x11 {

class SwscaleNv12Converter {
public:
    // Area averaging when shrinking keeps thin lines and text legible.
    static Result<std::unique_ptr<SwscaleNv12Converter>> create(int sourceWidth, int sourceHeight, int destinationWidth,
                                                                int destinationHeight);
    ~SwscaleNv12Converter();
    SwscaleNv12Converter(const SwscaleNv12Converter&) = delete;
    SwscaleNv12Converter& operator=(const SwscaleNv12Converter&) = delete;

    int sourceWidth() const { return sourceWidth_; }
    int sourceHeight() const { return sourceHeight_; }
    int destinationWidth() const { return destinationWidth_; }
    int destinationHeight() const { return destinationHeight_; }

    // source and destination must have the sizes given at creation.
    void convert(const BgrxImage& source, const Nv12Image& destination);

    struct Token {};
    explicit SwscaleNv12Converter(Token) {}

private:
    SwsContext* context_ = nullptr;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    int destinationWidth_ = 0;
    int destinationHeight_ = 0;
};

} // namespace pravex::x11
