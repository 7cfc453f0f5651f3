#pragma once
// Stateless rules over this machine's interfaces: which kind of link each
// interface is, and which IPv4 addresses it has, ranked so that the most
// direct wired link comes first. Any thread; every call enumerates the
// interfaces afresh through the platform it is given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/local_interface.hpp"

namespace pravex::NetworkDiagnostics {

// Up (with carrier), non-loopback IPv4 addresses, best first.
std::vector<LocalInterfaceAddress> localIPv4Addresses(NetworkInterfacePlatform& platform);
// "name: address" for each of localIPv4Addresses().
std::vector<std::string> localIPv4Descriptions(NetworkInterfacePlatform& platform);

LocalInterfaceKind classifyInterface(std::string_view interfaceName, std::optional<SystemInterfaceType> systemType,
                                     const std::optional<std::string>& displayName);
// By name alone: bridge… and thunder… are the Thunderbolt Bridge, the rest other.
LocalInterfaceKind inferInterfaceKind(std::string_view interfaceName);
std::map<std::string, LocalInterfaceKind> interfaceKindsByBSDName(NetworkInterfacePlatform& platform);

std::int64_t baseScore(LocalInterfaceKind kind);
// Lower is better.
std::int64_t hostPreferenceScore(const LocalInterfaceAddress& address);
// 10., 192.168. and 172.16. to 172.31., by text prefix.
bool isPrivateIPv4(std::string_view address);

} // namespace pravex::NetworkDiagnostics
