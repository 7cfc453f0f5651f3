// Arbitrary bytes as a TXT record in its wire form, through the discovery
// rules: TXT decoding, UTF-8 checks and trimming, host choice and the
// path-options parser, ending in a receiver. The same bytes are also parsed
// directly as path-options text. Besides crashes and hangs it checks that a
// receiver has a usable host, a valid port, unique non-empty path hosts,
// only valid UTF-8 in its texts, no control character in what it read from
// the record, and safe display and log forms of its name.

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

// C0, DEL, and C1 in its UTF-8 form.
bool hasControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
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
    // The same bytes as the instance name, which is kept as it came.
    service.service.name = std::string(text.substr(0, 63));
    const auto receiver = pravex::makeReceiver(service);
    check(receiver.has_value()); // the host name is always a fallback
    check(!receiver->host.empty() && pravex::isValidUTF8(receiver->host));
    check(receiver->endpointSummary == receiver->host + ":50999");
    check(!receiver->displayDescriptor || pravex::isValidUTF8(*receiver->displayDescriptor));
    // No text read from the record keeps a control character; the name's
    // display and log forms have none and are valid UTF-8.
    check(!hasControlCharacter(receiver->host));
    check(!receiver->displayDescriptor || !hasControlCharacter(*receiver->displayDescriptor));
    for (const auto& option : receiver->pathOptions)
        check(!hasControlCharacter(option.host));
    const std::string shown = receiver->safeDisplayName();
    check(pravex::isValidUTF8(shown) && !hasControlCharacter(shown));
    const std::string logged = pravex::logSafeText(receiver->displayName);
    check(pravex::isValidUTF8(logged) && !hasControlCharacter(logged));
    check(!receiver->pathOptions.empty());
    checkOptions(receiver->pathOptions);
    return 0;
}
