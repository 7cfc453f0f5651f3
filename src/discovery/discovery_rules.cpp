/*
 * Turns what DNS-SD reports about a service into a receiver that can be shown, sorted and
 * connected to. TXT data is first decoded into a map under size limits; makeReceiver() reads that
 * map through txtString(), chooses a host, gathers the path options and picks a visual kind, or
 * gives nothing when the port or host is unusable. connectionTarget() then turns a receiver into a
 * first host and its alternates. Network text passes through the UTF-8 helpers, which the
 * trimming, the display form and the log form share. The functions keep no state between calls.
 */
#include "discovery/discovery_rules.hpp"

#include <algorithm>
#include <array>

namespace pravex {

namespace {

// substr stops at the end of a shorter text, which then simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 characters stay
// intact.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Decodes one code point of valid UTF-8 at text[i]; its length in length.
char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& length) {
    // Reads without a bounds check: the caller must already know that the whole sequence is
    // present and well formed.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        return (char32_t(lead & 0x1F) << 6) | (b(1) & 0x3F);
    }
    if ((lead & 0xF0) == 0xE0) {
        length = 3;
        // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
        return (char32_t(lead & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
    // Any remaining lead byte is taken as the start of four bytes, which holds only for text that
    // was validated before.
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool isWhitespaceOrNewline(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    // The range ends before U+200B, so a zero width space is not trimmed.
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 (with NUL), DEL and C1.
bool isControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls onPoint(code point, bytes) for each character of valid UTF-8 and
// onBad(byte) for each byte that does not begin one.
template <class Point, class Bad> void forEachCharacter(std::string_view text, Point onPoint, Bad onBad) {
    for (std::size_t i = 0; i < text.size();) {
        // Stays 1 for ASCII and for bytes that cannot lead a sequence; the validity check below
        // tells the two apart.
        std::size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if ((lead & 0xF0) == 0xE0)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        // substr stops at the end of the text, so a sequence cut short there is smaller than
        // length and counts as bad.
        const std::string_view point = text.substr(i, length);
        if (point.size() == length && isValidUTF8(point)) {
            std::size_t decoded = 0;
            onPoint(decodeAt(text, i, decoded), point);
            i += length;
        } else {
            // Only the lead byte is given up, and the scan goes on at the next one. E2 82 41
            // reports E2 and 82 as bad and still delivers "A".
            onBad(lead);
            ++i;
        }
    }
}

// Accepts '=' as well: addEntry() has already cut the key at the first one, and
// encodeTxtRecordData() tests for it separately.
bool isPrintableKey(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Shared by both decoders; an entry that breaks a rule is dropped without failing the record.
// "a=b=c" gives key "a" with value "b=c", "a" and "a=" both give an empty value, and "=x" is
// dropped for its empty key.
void addEntry(TxtRecord& record, std::string_view entry) {
    if (entry.empty() || entry.size() > kMaxTxtEntryBytes) return;
    const auto equals = entry.find('=');
    // Without '=' equals is npos, and substr then takes the whole entry as the key.
    const std::string_view key = entry.substr(0, equals);
    if (!isPrintableKey(key)) return;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
    record.emplace(std::string(key), std::string(value)); // the first occurrence wins
}

// Sort key for path options: the lowest rank is tried first.
int kindRank(LocalInterfaceKind kind) {
    switch (kind) {
    case LocalInterfaceKind::thunderboltBridge:
        return 0;
    case LocalInterfaceKind::wiredEthernet:
        return 1;
    case LocalInterfaceKind::other:
        return 3;
    case LocalInterfaceKind::wifi:
        return 4;
    case LocalInterfaceKind::bridge:
        // A bridge of virtual links (docker0, virbr0) leads to containers
        // and virtual machines on the receiver's own computer: tried last.
        return 5;
    }
    // A value outside the enumerators ranks like other.
    return 3;
}

// Splits at the first separator that follows a non-empty part, dropping
// empty parts: ("=a=b") gives a and b, ("a==b") gives a and =b.
std::vector<std::string_view> splitOnceOmittingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        const bool appended = i > start;
        if (appended) parts.push_back(text.substr(start, i - start));
        start = i + 1;
        // A leading separator only moves start; the first one that closes a part ends the scan.
        // Later separators therefore stay in the second part, and "a=" gives one part alone.
        if (appended) break;
    }
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

// Keeps the order found and drops addresses that are not valid UTF-8, which trimming would pass
// through unchanged.
std::vector<std::string> resolvedHostsOf(const ResolvedDnsService& resolved) {
    std::vector<std::string> hosts;
    for (const auto& address : resolved.addresses) {
        if (isValidUTF8(address)) hosts.push_back(address);
    }
    return hosts;
}

} // namespace

// These spellings are also what an advertised device family is matched against, so changing one
// changes which advertisements are recognized.
std::string_view toString(DiscoveredReceiverVisualKind kind) {
    switch (kind) {
    case DiscoveredReceiverVisualKind::imac:
        return "imac";
    case DiscoveredReceiverVisualKind::macMini:
        return "macMini";
    case DiscoveredReceiverVisualKind::macStudio:
        return "macStudio";
    case DiscoveredReceiverVisualKind::macbookAir:
        return "macbookAir";
    case DiscoveredReceiverVisualKind::studioDisplay:
        return "studioDisplay";
    case DiscoveredReceiverVisualKind::macbookPro:
        return "macbookPro";
    case DiscoveredReceiverVisualKind::display:
        return "display";
    }
    return "display";
}

std::optional<DiscoveredReceiverVisualKind> discoveredReceiverVisualKindFromString(std::string_view text) {
    using K = DiscoveredReceiverVisualKind;
    // The match is exact, including case. A new enumerator has to be added to this list as well as
    // to toString().
    for (K kind : {K::imac, K::macMini, K::macStudio, K::macbookAir, K::studioDisplay, K::macbookPro, K::display}) {
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

// Reads the wire form, a length byte before each entry. Malformed or oversized data refuses the
// whole record, while empty data gives an empty record.
std::optional<TxtRecord> decodeTxtRecordData(std::span<const std::uint8_t> data) {
    if (data.size() > kMaxTxtRecordBytes) return std::nullopt;
    TxtRecord record;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t length = data[i++];
        // i is at most data.size() here, so the subtraction cannot wrap. With 4, 'a', '=', '1' the
        // length 4 exceeds the 3 bytes left, and the record is refused.
        if (length > data.size() - i) return std::nullopt;
        addEntry(record, std::string_view(reinterpret_cast<const char*>(data.data() + i), length));
        i += length;
    }
    return record;
}

// For entries that are already split. Unlike decodeTxtRecordData(), going over the limit keeps
// what was read so far instead of refusing everything.
TxtRecord decodeTxtRecordEntries(const std::vector<std::string>& entries) {
    TxtRecord record;
    std::size_t total = 0;
    for (const auto& entry : entries) {
        // The extra 1 is the length byte the entry takes on the wire, so both decoders measure the
        // same size.
        total += entry.size() + 1;
        if (total > kMaxTxtRecordBytes) break;
        addEntry(record, entry);
    }
    return record;
}

std::vector<std::uint8_t> encodeTxtRecordData(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::uint8_t> out;
    for (const auto& [key, value] : entries) {
        const std::string entry = key + "=" + value;
        // An unusable entry is left out and the rest go on. A key holding '=' would be cut at the
        // wrong place when decoded.
        if (!isPrintableKey(key) || key.find('=') != std::string::npos || entry.size() > kMaxTxtEntryBytes) continue;
        // The first entry that does not fit ends the record, so a smaller one after it is not
        // moved up in its place.
        if (out.size() + entry.size() + 1 > kMaxTxtRecordBytes) break;
        // The length has to fit one byte, which depends on kMaxTxtEntryBytes being no more than
        // 255.
        out.push_back(static_cast<std::uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// Accepts empty text. The lead byte sets the length and the smallest code point allowed for it; C0
// and C1 are refused at once, since they could only begin overlong forms.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            minimum = 0x10000;
        } else {
            return false;
        }
        // Must come before the continuation bytes are read, as does their check before decodeAt(),
        // which checks nothing itself.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
        }
        std::size_t decodedLength = 0;
        const char32_t c = decodeAt(text, i, decodedLength);
        // Catches what the byte patterns let through: E0 80 80 decodes to 0, below 0x800; F4 90 80
        // 80 to 0x110000, past the last code point; ED A0 80 to the surrogate 0xD800.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Text that is not valid UTF-8 comes back unchanged, because its characters cannot be told apart.
std::string trimmedWhitespaceAndNewlines(std::string_view text) {
    if (!isValidUTF8(text)) return std::string(text);
    // Code point boundaries, so that trailing characters can be looked at too.
    std::vector<std::pair<std::size_t, std::size_t>> points; // offset, length
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        decodeAt(text, i, length);
        points.emplace_back(i, length);
        i += length;
    }
    // Works on character indexes, with last one past the end. For the bytes 20 C2 A0 61 62 20,
    // first stops at 2 and last at 4, so begin is 3, end is 5 and "ab" remains.
    std::size_t first = 0, last = points.size();
    auto blank = [&](std::size_t index) {
        std::size_t length = 0;
        return isWhitespaceOrNewline(decodeAt(text, points[index].first, length));
    };
    while (first < last && blank(first))
        ++first;
    while (last > first && blank(last - 1))
        --last;
    // Empty or all-blank text has to leave here: with last at 0 the index last - 1 below would
    // wrap.
    if (first == last) return {};
    const std::size_t begin = points[first].first;
    const std::size_t end = points[last - 1].first + points[last - 1].second;
    return std::string(text.substr(begin, end - begin));
}

// Gives a value only when it is present, valid UTF-8 and free of control characters. A value made
// of blanks alone comes back as an empty string, not as none.
std::optional<std::string> txtString(std::string_view key, const std::optional<TxtRecord>& record) {
    if (!record || record->empty()) return std::nullopt;
    auto found = record->find(std::string(key));
    if (found == record->end() || found->second.empty() || !isValidUTF8(found->second)) return std::nullopt;
    // Trimmed before the control check, so a line break at the end is forgiven: "desk\n" gives
    // "desk", while "de\nsk" is refused.
    std::string value = trimmedWhitespaceAndNewlines(found->second);
    // A host, a label or a list with a control character inside is not one
    // a receiver meant to send.
    bool control = false;
    forEachCharacter(
        value, [&](char32_t c, std::string_view) { control = control || isControlCharacter(c); }, [](unsigned char) {});
    if (control) return std::nullopt;
    return value;
}

std::string displaySafeText(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
    std::string out;
    out.reserve(text.size());
    // A replacement takes three bytes, so the result can outgrow the reserved size. Bad bytes are
    // replaced one by one, control characters as a whole.
    forEachCharacter(
        text,
        [&](char32_t c, std::string_view point) {
            if (isControlCharacter(c))
                out += kReplacement;
            else
                out += point;
        },
        [&](unsigned char) { out += kReplacement; });
    return out;
}

std::string logSafeText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    };
    forEachCharacter(
        text,
        [&](char32_t c, std::string_view point) {
            // The backslash is escaped too, as \x5C, so that a name containing the literal text
            // \x0A cannot pass for an escaped line break.
            if (isControlCharacter(c) || c == U'\\') {
                // Escapes bytes, not code points: U+0085 becomes \xC2\x85.
                for (char byte : point)
                    escape(static_cast<unsigned char>(byte));
            } else {
                out += point;
            }
        },
        escape);
    return out;
}

std::string serviceKey(const DnsServiceName& service) {
    return service.domain + "|" + service.type + "|" + service.name;
}

DiscoveredReceiverVisualKind resolveVisualKind(const std::optional<std::string>& advertisedFamily,
                                               std::string_view receiverName,
                                               const std::optional<std::string>& displayDescriptor) {
    using K = DiscoveredReceiverVisualKind;
    if (advertisedFamily) {
        // A family that is not recognized falls through to the guess from the names.
        if (auto kind = discoveredReceiverVisualKindFromString(*advertisedFamily)) return *kind;
    }
    const std::string name = lowercased(receiverName);
    const std::string descriptor = displayDescriptor ? lowercased(*displayDescriptor) : std::string();
    const std::string both = name + " " + descriptor;
    // The order of these tests decides. The exact models come before the plain "macbook", which
    // would turn an Air into a Pro, and the name comes before the descriptor, so a Mac Studio
    // showing on a "Studio Display" stays macStudio.
    if (contains(name, "mac mini") || contains(name, "macmini")) return K::macMini;
    if (contains(name, "mac studio") || contains(name, "macstudio")) return K::macStudio;
    if (contains(name, "macbook air")) return K::macbookAir;
    if (contains(name, "imac")) return K::imac;
    if (contains(name, "macbook pro")) return K::macbookPro;
    if (contains(both, "retina xdr") || contains(both, "liquid retina")) return K::macbookPro;
    if (contains(descriptor, "studio display")) return K::studioDisplay;
    if (contains(both, "macbook")) return K::macbookPro;
    return K::display;
}

namespace NetworkDiagnostics {

// Tries three sources in turn: the advertised host, the best of the resolved addresses, then the
// host name. Gives none when all of them are missing or blank.
std::optional<ResolvedDiscoveryHost> resolvePreferredDiscoveryHost(const std::optional<std::string>& advertisedHost,
                                                                   bool advertisedHostIsWired,
                                                                   const std::vector<std::string>& resolvedHosts,
                                                                   const std::optional<std::string>& fallbackHostName) {
    if (advertisedHost) {
        std::string host = trimmedWhitespaceAndNewlines(*advertisedHost);
        if (!host.empty()) {
            // Worked out before host is moved from. A link-local IPv4 address counts as wired even
            // when the advertisement does not say so.
            const bool wired = advertisedHostIsWired || startsWith(host, "169.254.");
            return ResolvedDiscoveryHost{std::move(host), wired};
        }
    }
    std::vector<std::string> candidates;
    for (const auto& resolved : resolvedHosts) {
        std::string host = trimmedWhitespaceAndNewlines(resolved);
        if (!host.empty()) candidates.push_back(std::move(host));
    }
    if (candidates.empty()) {
        if (!fallbackHostName) return std::nullopt;
        std::string name = trimmedWhitespaceAndNewlines(*fallbackHostName);
        // Strips dots at both ends: in ".desk.local." the first kept index is 1 and the last is
        // 10, which leaves "desk.local". A name of dots alone becomes empty and gives none.
        const auto firstKept = name.find_first_not_of('.');
        name = firstKept == std::string::npos ? std::string()
                                              : name.substr(firstKept, name.find_last_not_of('.') - firstKept + 1);
        // Removing the dots can expose blanks that the first trim could not reach.
        name = trimmedWhitespaceAndNewlines(name);
        if (name.empty()) return std::nullopt;
        return ResolvedDiscoveryHost{name, false};
    }
    // Lower is better: link-local IPv4, then the listed prefixes, then anything else without a
    // colon, and last what has one, as IPv6 addresses do.
    auto hostClass = [](const std::string& host) {
        if (startsWith(host, "169.254.")) return 0;
        if (startsWith(host, "10.") || startsWith(host, "192.168.") || startsWith(host, "172.")) return 1;
        if (!contains(host, ":")) return 2;
        return 3;
    };
    const std::string* best = &candidates.front();
    for (const auto& candidate : candidates) {
        const int a = hostClass(candidate), b = hostClass(*best);
        // Ties go to the smaller text, so the choice does not depend on the order in which
        // addresses were found. It is not numeric: an address ending in .10 beats the same one
        // ending in .9.
        if (a < b || (a == b && candidate < *best)) best = &candidate;
    }
    // advertisedHostIsWired describes the advertised host, so it has no say for a resolved
    // address.
    return ResolvedDiscoveryHost{*best, startsWith(*best, "169.254.")};
}

// Reads "kind=host" pieces separated by commas. A piece with an unknown kind or a blank host is
// skipped without losing the others.
std::vector<DiscoveryPathOption> parseDiscoveryPathOptions(std::string_view text) {
    std::vector<DiscoveryPathOption> options;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The last piece has no comma, so it ends at text.size(); start then becomes one more than
        // that and the loop ends.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty()) continue;
        const auto parts = splitOnceOmittingEmpty(piece, '=');
        if (parts.size() != 2) continue;
        const auto kind = localInterfaceKindFromString(parts[0]);
        if (!kind) continue;
        std::string host = trimmedWhitespaceAndNewlines(parts[1]);
        if (host.empty()) continue;
        options.push_back({std::move(host), *kind});
    }
    return options;
}

std::vector<DiscoveryPathOption> orderedUniqueDiscoveryPathOptions(const std::vector<DiscoveryPathOption>& options,
                                                                   std::string_view preferredHost) {
    std::vector<DiscoveryPathOption> unique;
    for (const auto& option : options) {
        // The first option for a host wins, and with it that option's kind.
        const bool seen = std::any_of(unique.begin(), unique.end(),
                                      [&](const DiscoveryPathOption& o) { return o.host == option.host; });
        if (!seen) unique.push_back(option);
    }
    // Preferred host first, then rank, then host text. With "b" preferred, wired "a", wifi "b" and
    // Thunderbolt "c" come out as b, c, a. A preferred host that is not in the list is not added.
    std::stable_sort(unique.begin(), unique.end(), [&](const DiscoveryPathOption& a, const DiscoveryPathOption& b) {
        const bool aPreferred = a.host == preferredHost, bPreferred = b.host == preferredHost;
        if (aPreferred != bPreferred) return aPreferred;
        if (kindRank(a.kind) != kindRank(b.kind)) return kindRank(a.kind) < kindRank(b.kind);
        return a.host < b.host;
    });
    return unique;
}

} // namespace NetworkDiagnostics

namespace {

// Never gives an empty list: the advertised options are used if at least one can be read, then the
// resolved addresses, then the chosen host alone.
std::vector<DiscoveryPathOption> pathOptionsFor(const ResolvedDnsService& resolved,
                                                const std::optional<TxtRecord>& record, const std::string& host) {
    if (auto text = txtString(ReceiverTxtKey::pathOptions, record)) {
        auto options = NetworkDiagnostics::parseDiscoveryPathOptions(*text);
        if (!options.empty()) return NetworkDiagnostics::orderedUniqueDiscoveryPathOptions(options, host);
    }
    std::vector<DiscoveryPathOption> options;
    for (const auto& address : resolvedHostsOf(resolved)) {
        // With only an address to go by, a link-local IPv4 one is ranked as a Thunderbolt bridge
        // and the others as other.
        options.push_back({address, startsWith(address, "169.254.") ? LocalInterfaceKind::thunderboltBridge
                                                                    : LocalInterfaceKind::other});
    }
    if (options.empty()) return {{host, LocalInterfaceKind::other}};
    return NetworkDiagnostics::orderedUniqueDiscoveryPathOptions(options, host);
}

} // namespace

std::optional<DiscoveredReceiver> makeReceiver(const ResolvedDnsService& resolved) {
    // Checked on the wide value as reported, so that the cast to 16 bits further down loses
    // nothing.
    if (resolved.port < 1 || resolved.port >= 65536) return std::nullopt;
    const std::optional<TxtRecord>& record = resolved.txtRecord;
    const auto advertised = txtString(ReceiverTxtKey::preferredHost, record);
    // A missing value compares unequal to "1" and so means not wired.
    const bool advertisedIsWired = txtString(ReceiverTxtKey::preferredHostIsWired, record) == "1";
    const auto chosen = NetworkDiagnostics::resolvePreferredDiscoveryHost(advertised, advertisedIsWired,
                                                                          resolvedHostsOf(resolved), resolved.hostName);
    if (!chosen) return std::nullopt;
    const std::string host = trimmedWhitespaceAndNewlines(chosen->host);
    if (host.empty()) return std::nullopt;

    DiscoveredReceiver receiver;
    receiver.id = serviceKey(resolved.service);
    // Kept as advertised, not made displayable, because it also feeds the visual kind and the sort
    // order.
    receiver.displayName = resolved.service.name;
    receiver.displayDescriptor = txtString(ReceiverTxtKey::displayName, record);
    receiver.host = host;
    receiver.port = static_cast<std::uint16_t>(resolved.port);
    receiver.endpointSummary = host + ":" + std::to_string(resolved.port);
    receiver.prefersWiredPath = chosen->prefersWiredPath;
    receiver.visualKind = resolveVisualKind(txtString(ReceiverTxtKey::deviceFamily, record), resolved.service.name,
                                            receiver.displayDescriptor);
    // host is passed as the preferred one, so it leads the options whenever it is among them.
    receiver.pathOptions = pathOptionsFor(resolved, record, host);
    return receiver;
}

// The first path option is the target, and the other hosts become alternates. With host "b" and
// options "c" and "a", the target is "c" and the alternates are "b" and "a": the receiver's own
// host is kept even when the options lack it.
ReceiverConnectionTarget connectionTarget(const DiscoveredReceiver& receiver) {
    ReceiverConnectionTarget target;
    target.host = receiver.pathOptions.empty() ? receiver.host : receiver.pathOptions.front().host;
    target.port = receiver.port;
    std::vector<std::string> candidates = {receiver.host};
    for (const auto& option : receiver.pathOptions)
        candidates.push_back(option.host);
    for (auto& candidate : candidates) {
        // Leaves out the target itself, which is among the candidates too.
        if (candidate != target.host) target.alternates.push_back(std::move(candidate));
    }
    return target;
}

// Wired receivers come first, then names without regard to ASCII case: a wired "zed" precedes
// "Alpha" and "beta". The stable sort keeps receivers with equal names in their given order.
void sortForPublishing(std::vector<DiscoveredReceiver>& receivers) {
    std::stable_sort(receivers.begin(), receivers.end(), [](const DiscoveredReceiver& a, const DiscoveredReceiver& b) {
        if (a.prefersWiredPath != b.prefersWiredPath) return a.prefersWiredPath;
        return lowercased(a.displayName) < lowercased(b.displayName);
    });
}

} // namespace pravex
