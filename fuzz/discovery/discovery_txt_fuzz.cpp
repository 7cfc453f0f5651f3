// Arbitrary bytes as a TXT record in its wire form, through the discovery
// rules: TXT decoding, UTF-8 checks and trimming, host choice and the
// path-options parser, ending in a receiver. The same bytes are also parsed
// directly as path-options text. Besides crashes and hangs it checks that a
// receiver has a usable host, a valid port, unique non-empty path hosts and
// only valid UTF-8 in its texts.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "discovery/discovery_rules.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkOptions(const std::vector<pravex::DiscoveryPathOption>& options) {
    std::set<std::string> hosts;
    for (const auto& option : options) {
        check(!option.host.empty());
        check(hosts.insert(option.host).second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = pravex::NetworkDiagnostics::parseDiscoveryPathOptions(text);
    for (const auto& option : parsed)
        check(!option.host.empty());
    checkOptions(pravex::NetworkDiagnostics::orderedUniqueDiscoveryPathOptions(parsed, "10.0.0.1"));

    const auto record = pravex::decodeTxtRecordData(std::span<const std::uint8_t>(data, size));
    if (!record) return 0;
    for (const auto& [key, value] : *record) {
        check(!key.empty() && key.size() <= pravex::kMaxTxtEntryBytes);
        check(key.find('=') == std::string::npos);
    }

    pravex::ResolvedDnsService service;
    service.service = {"Receiver", std::string(pravex::kReceiverServiceType),
                       std::string(pravex::kReceiverServiceDomain)};
    service.port = 50999;
    service.hostName = "receiver.local.";
    service.addresses = {"169.254.1.1", "fe80::1%eth0"};
    service.txtRecord = record;
    const auto receiver = pravex::makeReceiver(service);
    check(receiver.has_value()); // the host name is always a fallback
    check(!receiver->host.empty() && pravex::isValidUTF8(receiver->host));
    check(receiver->endpointSummary == receiver->host + ":50999");
    check(!receiver->displayDescriptor || pravex::isValidUTF8(*receiver->displayDescriptor));
    check(!receiver->pathOptions.empty());
    checkOptions(receiver->pathOptions);
    return 0;
}
