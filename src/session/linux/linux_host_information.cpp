/*
 * Reads the host name through gethostname() and the processor's name by scanning cpuinfo text.
 */
#include "session/linux/linux_host_information.hpp"

#include <unistd.h>

#include <fstream>
#include <istream>

namespace pravex::hostinfo {

std::optional<std::string> localHostName() {
    char name[256] = {};
    // The last byte of the zeroed buffer is withheld, so the name stays terminated even if it
    // fills the rest.
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::string processorBrandString(std::istream& cpuinfo) {
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        // "model name : Foo" leaves " Foo" after the colon and yields "Foo"; a blank value yields
        // an empty string.
        auto first = value.find_first_not_of(" \t");
        return first == std::string::npos ? std::string() : value.substr(first);
    }
    return {};
}

std::string processorBrandString() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    return processorBrandString(cpuinfo);
}

} // namespace pravex::hostinfo
