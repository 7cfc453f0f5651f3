// BGRX to NV12 (BT.709, limited range) per frame: the plain loop the capture
// stream uses at the monitor's size, against libswscale doing the same.
//   capture_conversion_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "media/x11/nv12_buffer_pool.hpp"
#include "media/x11/nv12_converter.hpp"
#include "media/x11/swscale_converter.hpp"

namespace {

using namespace pravex::x11;

// Fills the picture with pseudo-random bytes from a fixed seed, so both benchmarks get identical
// input at the same size and runs can be compared.
std::vector<std::uint8_t> screenLikePicture(int width, int height) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned arithmetic wraps, which is the generator's modulus of 2^32. The low bits of
        // such a sequence repeat quickly, so the top byte is used; the first is 60.
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

void ownLoop(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    auto picture = screenLikePicture(width, height);
    auto pool = Nv12BufferPool::create(width, height, 1);
    // One buffer is taken before the loop and written again in each iteration, so allocation and
    // pool handling stay out of the timing.
    auto lease = pool->acquire();
    const BgrxImage source{picture.data(), width * 4, width, height};
    for (auto _ : state) {
        convertBgrxToNv12(source, lease->image);
        // Makes the compiler treat the written pixels as read, so it can't drop the conversion's
        // stores.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Takes the output size separately from the input size: equal sizes measure the format change
// alone, different ones include scaling.
void swscale(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int outWidth = static_cast<int>(state.range(2));
    const int outHeight = static_cast<int>(state.range(3));
    auto picture = screenLikePicture(width, height);
    auto pool = Nv12BufferPool::create(outWidth, outHeight, 1);
    auto lease = pool->acquire();
    auto converter = SwscaleNv12Converter::create(width, height, outWidth, outHeight);
    // Returns before the timing loop, so a converter that can't be made is reported as an error
    // and not as a time.
    if (!converter.ok()) {
        state.SkipWithError(converter.error().description().c_str());
        return;
    }
    const BgrxImage source{picture.data(), width * 4, width, height};
    for (auto _ : state) {
        (*converter)->convert(source, lease->image);
        benchmark::ClobberMemory();
    }
    // One item is one frame, so the items per second shown are frames per second.
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ownLoop)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);
// The last case shrinks 14.7 to 8.8 million pixels, about 0.774 in each direction. ownLoop has no
// counterpart, since its output has the size of its input.
BENCHMARK(swscale)
    ->Args({1920, 1080, 1920, 1080})
    ->Args({2560, 1440, 2560, 1440})
    ->Args({5120, 2880, 3964, 2230}) // the reduced pipeline's budget
    ->Unit(benchmark::kMillisecond);

} // namespace
