#pragma once
// What Linux tells about this machine: its name and its processor. Any thread; each call reads the system anew.

#include <optional>
#include <string>
#include <vector>

namespace pravex::hostinfo {

// The host name, or none.
std::optional<std::string> localHostName();
// The first "model name" of /proc/cpuinfo, or empty.
std::string processorBrandString();
// The same, read from cpuinfo text (any /proc/cpuinfo layout).
std::string processorBrandString(std::istream& cpuinfo);

} // namespace pravex::hostinfo
