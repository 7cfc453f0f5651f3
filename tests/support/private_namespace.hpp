#pragma once
// Tests that need network interfaces or DNS-SD run inside private network,
// mount and PID namespaces that the test program makes for itself, so that
// nothing they do (veth pairs, bridges, an avahi-daemon, multicast DNS)
// touches the machine's own network. The program's main() calls
// runTestsInPrivateNamespace(): the first run re-executes the program under
// `unshare`, the second (inside) mounts its own sysfs and a tmpfs on /run,
// brings loopback up and runs the tests. Whatever the tests start there
// (dbus-daemon, avahi-daemon) ends with the namespace's first process, and
// the namespace with its interfaces goes away with it.
//
// A machine where the namespaces cannot be made fails the tests: they are
// never skipped.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pravex::testing {

inline constexpr const char* kPrivateNamespaceVariable = "PRAVEX_TEST_PRIVATE_NAMESPACE";

// Runs a command (through the shell) inside the namespace; its exit status.
inline int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

inline bool insidePrivateNamespace() { return std::getenv(kPrivateNamespaceVariable) != nullptr; }

// Inside the namespace every test program is process 1: its id outside,
// which the variable holds, tells concurrent runs apart (in file names).
inline std::string privateNamespaceRunId() {
    const char* id = std::getenv(kPrivateNamespaceVariable);
    return id ? id : std::string();
}

inline int runTestsInPrivateNamespace(int argc, char** argv) {
    if (!insidePrivateNamespace()) {
        setenv(kPrivateNamespaceVariable, std::to_string(getpid()).c_str(), 1);
        std::vector<std::string> args = {"unshare",      "--net",        "--mount",       "--pid",  "--fork",
                                         "--kill-child", "--mount-proc", "--propagation", "private"};
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        args.push_back(n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]));
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& a : args)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execvp("unshare", raw.data());
        std::fprintf(stderr, "cannot run unshare for a private network namespace: %s\n", std::strerror(errno));
        return 1;
    }
    // A sysfs of this network namespace, and a /run of our own for the
    // daemons' sockets and pid files.
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0 || mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "cannot mount sysfs and /run in the private namespace: %s\n", std::strerror(errno));
        return 1;
    }
    if (shell("ip link set lo up") != 0) {
        std::fprintf(stderr, "cannot bring loopback up in the private namespace\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace pravex::testing
