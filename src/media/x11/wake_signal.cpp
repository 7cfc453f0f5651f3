#include "media/x11/wake_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace pravex::x11 {

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) close(fd_);
}

void WakeSignal::notify() {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // Only a full counter refuses, and then a wake-up is pending anyway.
    [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

void WakeSignal::stop() {
    stopRequested_.store(true);
    notify();
}

void WakeSignal::consume() {
    if (fd_ < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(fd_, &count, sizeof count);
}

} // namespace pravex::x11
