#pragma once
// Runs the project's programs as child processes for end-to-end tests: their
// output read from a pipe (and copied to a log file), bounded waits for a
// line of it or for the exit, and a kill when a test ends early.
//
// Children get an explicit environment: the caller's DISPLAY never reaches
// them, only the private X server a test hands over with usePrivateDisplay().

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/private_namespace.hpp"
#include "support/test_processes.hpp"

namespace pravex::e2e {

// Polls `condition` every 50 ms until it holds; false when it still does
// not after `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The X server the children draw on; empty: none.
inline std::string& childDisplay() {
    static std::string display;
    return display;
}

// Hands this test process (for its own xrandr calls) and every child started
// from now on the private X server `display`.
inline void usePrivateDisplay(const std::string& display) {
    childDisplay() = display;
    setenv("DISPLAY", display.c_str(), 1);
}

class ChildProcess {
public:
    // environment: the child's whole environment; empty: this process's,
    // with only the X server of usePrivateDisplay().
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath,
                 std::vector<std::string> environment = {})
        : log_(outputPath) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> args = testing::cStrings(argv);
        const std::vector<std::string> env =
            environment.empty() ? testing::childEnvironment(childDisplay()) : std::move(environment);
        std::vector<char*> envp = testing::cStrings(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (pid_ <= 0) {
            close(fds[0]);
            return;
        }
        pidfd_ = testing::openPidfd(pid_);
        // The reader keeps the pipe drained, so that a chatty child never
        // blocks on a full pipe while the test waits for something else.
        reader_ = std::thread([this, fd = fds[0]] { readOutput(fd); });
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exitCode_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) close(pidfd_);
        // The pipe ends when the child and everything it started are gone.
        if (reader_.joinable()) reader_.join();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) {
        if (pid_ > 0 && !exitCode_) kill(pid_, sig);
    }

    // The exit code (128 + signal when killed), or none after the timeout.
    std::optional<int> wait(std::chrono::seconds timeout) {
        if (exitCode_ || pid_ <= 0) return exitCode_;
        int status = 0;
        if (pidfd_ >= 0) {
            // The pidfd becomes readable when the child exits.
            pollfd p{pidfd_, POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
            if (poll(&p, 1, static_cast<int>(ms)) <= 0) return std::nullopt;
            if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        } else {
            // Kernels before 5.3 have no pidfd: look now and then.
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (waitpid(pid_, &status, WNOHANG) != pid_) {
                if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
    }

    // True once the output has a line containing `text`; false when the
    // timeout passes or the output ends first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || ended_; }) &&
               output_.find(text) != std::string::npos;
    }

    // Everything the child wrote so far; all of it once it has exited.
    std::string output() {
        std::unique_lock lock(mutex_);
        if (exitCode_) changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
        return output_;
    }

private:
    void readOutput(int fd) {
        std::ofstream log(log_, std::ios::trunc);
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            log.write(buffer, n);
            log.flush();
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exitCode_;
    std::string log_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
    std::thread reader_;
};

// A TCP port that was free a moment ago on the given loopback address.
inline unsigned short freePort(const char* address = "127.0.0.1") {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address(address), 0});
    return acceptor.local_endpoint().port();
}

inline std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    // In a private PID namespace the program's own id is always 1.
    const std::string outside = testing::privateNamespaceRunId();
    const std::string id = outside.empty() ? std::to_string(getpid()) : outside + "-" + std::to_string(getpid());
    return base + "/pravex-e2e-" + id + "-" + name;
}

inline std::size_t countOccurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

} // namespace pravex::e2e
