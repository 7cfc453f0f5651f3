#pragma once
// Stateless rules over this machine's interfaces: which kind of link each
// interface is, and which IPv4 addresses it has, ranked so that the most
// direct wired link comes first. Any thread; every call enumerates the
// interfaces afresh through the platform it is given.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/local_interface.hpp"

namespace pravex::NetworkDiagnostics {

// Up (with carrier), non-loopback IPv4 addresses, best first.
std::vector<LocalInterfaceAddress> localIPv4Addresses(NetworkInterfacePlatform& platform);
// "name: address" for each of localIPv4Addresses().
std::vector<std::string> localIPv4Descriptions(NetworkInterfacePlatform& platform);

// With device facts the label and type decide alone; without them the name
// rules of macOS naming (bridge…, thunder…) fill in.
LocalInterfaceKind classifyInterface(std::string_view interfaceName, std::optional<SystemInterfaceType> systemType,
                                     const std::optional<std::string>& displayName, bool hasDeviceFacts = false);
// By name alone, for interfaces the system says nothing about: bridge… and
// thunder… are the Thunderbolt Bridge (macOS naming), the rest other.
LocalInterfaceKind inferInterfaceKind(std::string_view interfaceName);
std::map<std::string, LocalInterfaceKind> interfaceKindsByBSDName(NetworkInterfacePlatform& platform);
// The names of the interfaces the system describes with device facts.
std::set<std::string> interfacesWithDeviceFacts(NetworkInterfacePlatform& platform);

// A link that leaves this machine by wire: the Thunderbolt Bridge or
// Ethernet. A `bridge` is not: one with a wired member is classified by
// that member, so what is left of bridges joins only virtual links.
bool isWiredKind(LocalInterfaceKind kind);

// The kind's base score; a `bridge` ranks below Wi-Fi.
std::int64_t baseScore(LocalInterfaceKind kind);
// Lower is better.
std::int64_t hostPreferenceScore(const LocalInterfaceAddress& address);
// 10., 192.168. and 172.16. to 172.31., by text prefix.
bool isPrivateIPv4(std::string_view address);

} // namespace pravex::NetworkDiagnostics
