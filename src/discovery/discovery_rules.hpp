#pragma once
// The rules that turn a resolved DNS-SD service into a DiscoveredReceiver:
// TXT decoding (strict and bounded: the values come from the network), host
// choice, path options and the device picture. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovered_receiver.hpp"

namespace pravex {

inline constexpr std::string_view kReceiverServiceType = "_tessaly._tcp.";
inline constexpr std::string_view kReceiverServiceDomain = "local.";

// The TXT keys receivers advertise.
namespace ReceiverTxtKey {
inline constexpr std::string_view displayName = "displayName";
inline constexpr std::string_view deviceFamily = "deviceFamily";
inline constexpr std::string_view preferredHost = "preferredHost";
inline constexpr std::string_view preferredHostIsWired = "preferredHostIsWired";
inline constexpr std::string_view pathOptions = "pathOptions";
} // namespace ReceiverTxtKey

// A TXT record larger than one DNS record's data is not read.
inline constexpr std::size_t kMaxTxtRecordBytes = 65535;
// One TXT string holds at most this many bytes (its length is one byte).
inline constexpr std::size_t kMaxTxtEntryBytes = 255;

// The record in its wire form (length-prefixed strings); none when it is
// malformed or too large.
std::optional<TxtRecord> decodeTxtRecordData(std::span<const std::uint8_t> data);
// The record as separate "key=value" strings. Entries without a key, with a
// key outside printable ASCII, or longer than a TXT string can be are
// skipped; the first of several entries with one key wins.
TxtRecord decodeTxtRecordEntries(const std::vector<std::string>& entries);
// The record in its wire form, for advertising (entries that do not fit are left out).
std::vector<std::uint8_t> encodeTxtRecordData(const std::vector<std::pair<std::string, std::string>>& entries);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);
// Removes white space and line breaks (Unicode's, not only ASCII) at both ends of valid UTF-8.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

// The value of key as trimmed text; none when there is no record, no such
// key, an empty value, one that is not valid UTF-8, or one that holds a
// control character (NUL, C0, DEL, C1) once trimmed.
std::optional<std::string> txtString(std::string_view key, const std::optional<TxtRecord>& record);

// domain|type|name.
std::string serviceKey(const DnsServiceName& service);

DiscoveredReceiverVisualKind resolveVisualKind(const std::optional<std::string>& advertisedFamily,
                                               std::string_view receiverName,
                                               const std::optional<std::string>& displayDescriptor);

// None when the service has a bad port or no usable host.
std::optional<DiscoveredReceiver> makeReceiver(const ResolvedDnsService& resolved);

// Where to connect to a receiver, the way the main window does with no
// path chosen: the first path option's host (else the receiver's host),
// the receiver's host and every path host as alternates, its port.
struct ReceiverConnectionTarget {
    std::string host;
    std::vector<std::string> alternates;
    std::uint16_t port = 0;
};
ReceiverConnectionTarget connectionTarget(const DiscoveredReceiver& receiver);

// Receivers with a wired path first, each group by name without regard to case.
void sortForPublishing(std::vector<DiscoveredReceiver>& receivers);

namespace NetworkDiagnostics {
std::optional<ResolvedDiscoveryHost> resolvePreferredDiscoveryHost(const std::optional<std::string>& advertisedHost,
                                                                   bool advertisedHostIsWired,
                                                                   const std::vector<std::string>& resolvedHosts,
                                                                   const std::optional<std::string>& fallbackHostName);
std::vector<DiscoveryPathOption> parseDiscoveryPathOptions(std::string_view text);
std::vector<DiscoveryPathOption> orderedUniqueDiscoveryPathOptions(const std::vector<DiscoveryPathOption>& options,
                                                                   std::string_view preferredHost);
} // namespace NetworkDiagnostics

} // namespace pravex
