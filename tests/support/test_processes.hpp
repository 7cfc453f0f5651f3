#pragma once
// Child processes for tests that drive real programs: a shell command whose
// output is wanted, and a helper program that prints "ready" once it is up.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace pravex::testing {

// The environment of a child process: this process's, less DISPLAY and
// XAUTHORITY, so that a test never draws on the screen of whoever runs it;
// DISPLAY only when the test gives the child its own private X server.
inline std::vector<std::string> childEnvironment(const std::string& display = {}) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // Nor the desktop session the tests run in: a child chooses its
        // desktop from these, and chooses only what the test hands it.
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("XAUTHORITY=", 0) == 0 ||
            entry.rfind("WAYLAND_DISPLAY=", 0) == 0 || entry.rfind("XDG_SESSION_TYPE=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

// A null-terminated array over `strings`, for exec and posix_spawn.
inline std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A descriptor that becomes readable when the child `pid` exits (Linux 5.3
// and later), or -1.
inline int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Runs a shell command; its output without the trailing newline.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe))
        output += chunk.data();
    const int rc = pclose(pipe);
    if (status) *status = rc;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

// A child process that prints "ready" once it is up; stopped with SIGTERM
// when the object goes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }

    // Starts args[0]; it sees no DISPLAY but `display` (callers usually pass
    // the server as an argument instead).
    bool start(const std::vector<std::string>& args, const std::string& display = {}) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv = cStrings(args);
        const std::vector<std::string> env = childEnvironment(display);
        std::vector<char*> envp = cStrings(env);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        output_ = fds[0];
        return true;
    }

    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (read(output_, &c, 1) != 1) return false;
            if (c == '\n') {
                if (seen == line) return true;
                seen.clear();
            } else {
                seen += c;
            }
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

} // namespace pravex::testing
