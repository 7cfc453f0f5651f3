#pragma once
// Diagnostic lines. Each call writes one whole line (a newline is added)
// with a single write, so lines from different threads never interleave.
// Tests capture lines with log::Capture instead of reading the streams.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pravex::log {

enum class Stream { out, err };

// Standard output: "[Sender] ...", "[Transport] ..." and the like.
void line(std::string_view text);
// Standard error: the display bridge's lines.
void errorLine(std::string_view text);

template <class... Args> void linef(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, lines go to this capture (and not to the streams).
// One capture at a time; captures do not nest.
class Capture {
public:
    struct Entry {
        Stream stream;
        std::string text;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Entry> entries() const;
    // Lines of one stream, in order.
    std::vector<std::string> lines(Stream stream = Stream::out) const;
    // Number of lines that begin with prefix.
    std::size_t count(std::string_view prefix, Stream stream = Stream::out) const;
    bool contains(std::string_view text, Stream stream = Stream::out) const;
    void clear();

    void record(Stream stream, std::string_view text);

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace pravex::log
