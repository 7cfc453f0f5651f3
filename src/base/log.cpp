/*
 * Sends each line either to the active capture or to a standard stream. Both public functions go
 * through writeLine, which looks for a capture under captureMutex; a Capture registers itself
 * there when built and leaves when destroyed. Its entries have a mutex of their own, taken second
 * when a line is recorded.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>

namespace pravex::log {

namespace {

std::mutex captureMutex;
Capture* activeCapture = nullptr;

void writeLine(Stream stream, std::string_view text) {
    {
        std::lock_guard lock(captureMutex);
        if (activeCapture) {
            // Recording with captureMutex held keeps the capture alive, since its destructor must
            // take the same lock first.
            activeCapture->record(stream, text);
            return;
        }
    }
    std::string buffer;
    buffer.reserve(text.size() + 1);
    buffer.append(text);
    buffer.push_back('\n');
    int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    const char* p = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        // A write may accept only part of the buffer; the loop then goes on with the rest.
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void line(std::string_view text) { writeLine(Stream::out, text); }
void errorLine(std::string_view text) { writeLine(Stream::err, text); }

Capture::Capture() {
    std::lock_guard lock(captureMutex);
    activeCapture = this;
}

Capture::~Capture() {
    std::lock_guard lock(captureMutex);
    // A later capture may have taken the place, and must then stay registered.
    if (activeCapture == this) activeCapture = nullptr;
}

void Capture::record(Stream stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    entries_.push_back({stream, std::string(text)});
}

std::vector<Capture::Entry> Capture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> Capture::lines(Stream stream) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
        if (e.stream == stream) out.push_back(e.text);
    }
    return out;
}

std::size_t Capture::count(std::string_view prefix, Stream stream) const {
    std::size_t n = 0;
    // lines() locks mutex_ and returns a copy, so this method must not hold that non-recursive
    // mutex itself.
    for (const auto& l : lines(stream)) {
        if (std::string_view(l).substr(0, prefix.size()) == prefix) ++n;
    }
    return n;
}

bool Capture::contains(std::string_view text, Stream stream) const {
    for (const auto& l : lines(stream)) {
        if (l == text) return true;
    }
    return false;
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace pravex::log
