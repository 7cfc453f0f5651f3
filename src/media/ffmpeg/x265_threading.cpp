/*
 * Turns kernel tick counters into a choice between one encoder thread and the pool. Each sample is
 * a difference between two readings, and each update extends or breaks a run of busy or free
 * measurements that must last before the choice flips. Both classes keep state between calls, so
 * updates need times that do not go backwards.
 */
#include "media/ffmpeg/x265_threading.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace pravex::ffmpeg {

void X265ThreadingPolicy::update(double othersCores, Clock::time_point now) {
    // With 4 cores room is 3: busy from 2.25 cores, free up to 1.2, and anything between ends both
    // runs. The 1.0 for a single core keeps both thresholds above zero.
    const double room = cores_ > 1 ? static_cast<double>(cores_ - 1) : 1.0;
    const bool busy = othersCores >= kBusyShare * room;
    const bool free = othersCores <= kFreeShare * room;
    if (!busy) busySince_.reset();
    if (!free) freeSince_.reset();
    if (busy && !busySince_) busySince_ = now;
    if (free && !freeSince_) freeSince_ = now;

    // The runs above are updated even during the hold, so a change can come with the first update
    // after it.
    if (changedAt_ && now - *changedAt_ < kMinimumHold) return;
    const bool change =
        single_ ? (freeSince_ && now - *freeSince_ >= kFreeFor) : (busySince_ && now - *busySince_ >= kBusyFor);
    if (!change) return;
    single_ = !single_;
    changedAt_ = now;
}

std::optional<CpuUseOfOthers::Reading> CpuUseOfOthers::read() {
    Reading reading;
    reading.at = std::chrono::steady_clock::now();
    {
        // "cpu  user nice system idle iowait irq softirq steal ..."
        std::ifstream stat("/proc/stat");
        std::string label;
        std::uint64_t values[8] = {};
        if (!(stat >> label) || label != "cpu") return std::nullopt;
        for (auto& value : values)
            if (!(stat >> value)) return std::nullopt;
        // Idle (3) and iowait (4) are not work. Guest time, in a later column, is already part of
        // user.
        for (int i = 0; i < 8; ++i)
            if (i != 3 && i != 4) reading.machineBusy += values[i];
    }
    {
        // Field 2 may hold spaces: the fields counted after its ')'.
        std::ifstream self("/proc/self/stat");
        std::string line;
        if (!std::getline(self, line)) return std::nullopt;
        // The last ')' is sought because the program name may contain one itself. Skipping it and
        // the space makes the first field read number 3.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) utime = std::stoull(field);
            if (index == 15) stime = std::stoull(field);
        }
        reading.ownBusy = utime + stime;
    }
    return reading;
}

std::optional<double> CpuUseOfOthers::sample() {
    auto now = read();
    if (!now) return std::nullopt;
    const auto last = last_;
    // Stored before the checks below, so the first call leaves a baseline for the second. A failed
    // read keeps the old one, and the next sample covers the longer span.
    last_ = now;
    if (!last) return std::nullopt;
    const double seconds = std::chrono::duration<double>(now->at - last->at).count();
    if (!(seconds > 0)) return std::nullopt;
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double machine = static_cast<double>(now->machineBusy - last->machineBusy);
    const double own = static_cast<double>(now->ownBusy - last->ownBusy);
    // 300 machine ticks less 100 of ours, at 100 ticks a second over 0.5 s, give 4 cores. The two
    // files are read moments apart, so ours can come out larger; that counts as 0.
    return std::max(machine - own, 0.0) / ticksPerSecond / seconds;
}

} // namespace pravex::ffmpeg
