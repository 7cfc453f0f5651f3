/*
 * Self-pipe from signal handler to event loop: the handler writes one byte, QSocketNotifier sees
 * the read end become readable, and readSignals() drains it into onSignal. Setup and teardown run
 * in opposite orders around gWriteEnd.
 */
#include "app/qt/termination_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

namespace pravex {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the live instance's pipe; the handler's only state.
volatile std::sig_atomic_t gWriteEnd = -1;

extern "C" void forwardSignal(int signal) {
    // write() may set errno, and the interrupted code may be about to read its own value.
    const int savedErrno = errno;
    const int fd = gWriteEnd;
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        // A full pipe already holds enough signals to quit on.
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and readSignals() cannot
    // stall the event loop.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Set before any handler is installed, so the first signal already finds the pipe.
    gWriteEnd = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readSignals(); });
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &previous_[i]);
    installed_ = true;
}

TerminationSignals::~TerminationSignals() {
    if (installed_) {
        // Handlers go first, then gWriteEnd, then the descriptors; otherwise a late signal could
        // write to a closed or reused descriptor.
        for (int i = 0; i < 3; ++i)
            ::sigaction(kSignals[i], &previous_[i], nullptr);
        gWriteEnd = -1;
    }
    notifier_.reset();
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

void TerminationSignals::readSignals() {
    unsigned char numbers[16];
    for (;;) {
        const ssize_t n = ::read(pipe_[0], numbers, sizeof numbers);
        // An empty pipe gives -1 (EAGAIN), the normal way out.
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i)
            if (onSignal) onSignal(numbers[i]);
    }
}

} // namespace pravex
