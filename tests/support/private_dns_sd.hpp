#pragma once
// A DNS-SD daemon of the test's own: a system bus and an avahi-daemon
// started inside the private namespace (support/private_namespace.hpp),
// answering on its loopback (and any veth the test adds). Never use this
// outside that namespace.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/private_namespace.hpp"

namespace pravex::testing {

class PrivateDnsSdDaemon {
public:
    // Starts the bus and the daemon and waits until the daemon answers.
    // ipv6: the daemon also uses IPv6 (publishes and answers AAAA records on it).
    bool start(bool ipv6 = false) {
        if (!insidePrivateNamespace()) return false; // never in the machine's own namespace
        if (shell("mkdir -p /run/dbus && rm -f /run/dbus/pid") != 0) return false;
        FILE* bus = popen("dbus-daemon --system --fork --print-pid", "r");
        if (!bus) return false;
        if (std::fscanf(bus, "%d", &busPid_) != 1) busPid_ = 0;
        if (pclose(bus) != 0 || busPid_ <= 0) return false;
        std::ofstream("/run/pravex-avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=" << (ipv6 ? "yes" : "no")
                                                << "\nenable-dbus=yes\n"
                                                   "[wide-area]\nenable-wide-area=no\n"
                                                   "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        return startAvahi();
    }
    // Stops the avahi-daemon alone (the bus stays) and starts it again, as
    // a system update or a crash and restart would.
    bool restartAvahi() {
        if (!running_) return false;
        stopAvahi();
        return startAvahi();
    }
    void stop() {
        if (!running_ && busPid_ <= 0) return;
        // The daemons are this process's children here (it is the namespace's
        // first process): stop each by its id and reap it.
        stopAvahi();
        if (busPid_ > 0) {
            kill(busPid_, SIGTERM);
            waitpid(busPid_, nullptr, 0);
        }
        busPid_ = 0;
        running_ = false;
    }
    ~PrivateDnsSdDaemon() { stop(); }

private:
    bool startAvahi() {
        if (shell("avahi-daemon -f /run/pravex-avahi.conf --no-drop-root --no-chroot --no-rlimits -D") != 0)
            return false;
        // The daemon registers on the bus a moment after it forks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (shell("dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
                      "org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1") == 0)
                return running_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stopAvahi() {
        int avahiPid = 0;
        if (std::ifstream pidFile("/run/avahi-daemon/pid"); pidFile >> avahiPid && avahiPid > 0) {
            kill(avahiPid, SIGTERM);
            waitpid(avahiPid, nullptr, 0);
        }
        shell("rm -f /run/avahi-daemon/pid");
    }

    bool running_ = false;
    int busPid_ = 0;
};

} // namespace pravex::testing
