// The rules that turn a resolved service into a receiver: TXT decoding,
// host choice, path options, device pictures and the connection target.

#include <gtest/gtest.h>

#include "discovery/discovery_rules.hpp"

namespace pravex {
namespace {

using Kind = LocalInterfaceKind;
using Visual = DiscoveredReceiverVisualKind;

// Builds the resolved service that the receiver tests feed to makeReceiver. The defaults, port
// 50999 and host name "studio.local.", let a test spell out just the fields it is about; pass
// std::nullopt as hostName to get a service without one.
ResolvedDnsService service(std::string name, std::vector<std::string> addresses, std::optional<TxtRecord> txt,
                           std::int64_t port = 50999, std::optional<std::string> hostName = "studio.local.") {
    ResolvedDnsService s;
    s.service = {std::move(name), "_tessaly._tcp.", "local."};
    s.port = port;
    s.hostName = std::move(hostName);
    s.addresses = std::move(addresses);
    s.txtRecord = std::move(txt);
    return s;
}

// The rows fix an order of sources: an advertised host that is not blank wins, then the best
// resolved address, then the service's host name. Among resolved addresses 169.254.x.x comes
// first, private-looking IPv4 goes before public IPv4, and IPv6 is last.
TEST(DiscoveryRules, ChoosesTheHost) {
    struct Case {
        const char* what;
        std::optional<std::string> advertised;
        bool advertisedIsWired;
        std::vector<std::string> resolved;
        std::optional<std::string> hostName;
        std::optional<ResolvedDiscoveryHost> expected;
    };
    const Case cases[] = {
        {"advertised link-local wins",
         " 169.254.3.4 ",
         false,
         {"192.168.1.9"},
         std::nullopt,
         ResolvedDiscoveryHost{"169.254.3.4", true}},
        {"advertised wired", "10.0.0.5", true, {}, std::nullopt, ResolvedDiscoveryHost{"10.0.0.5", true}},
        {"advertised not wired", "10.0.0.5", false, {}, std::nullopt, ResolvedDiscoveryHost{"10.0.0.5", false}},
        {"blank advertisement is none",
         " \n",
         false,
         {"8.8.8.8"},
         std::nullopt,
         ResolvedDiscoveryHost{"8.8.8.8", false}},
        {"link-local over the rest",
         std::nullopt,
         false,
         {"fe80::1", "192.168.1.9", "169.254.8.8"},
         std::nullopt,
         ResolvedDiscoveryHost{"169.254.8.8", true}},
        {"any 172 is class 1",
         std::nullopt,
         false,
         {"8.8.8.8", "172.40.0.1"},
         std::nullopt,
         ResolvedDiscoveryHost{"172.40.0.1", false}},
        {"ties by text",
         std::nullopt,
         false,
         {"10.0.0.9", "10.0.0.10"},
         std::nullopt,
         ResolvedDiscoveryHost{"10.0.0.10", false}},
        {"IPv6 last",
         std::nullopt,
         false,
         {"fd00::1", "203.0.113.5"},
         std::nullopt,
         ResolvedDiscoveryHost{"203.0.113.5", false}},
        {"host name without dots",
         std::nullopt,
         false,
         {" "},
         " studio.local. ",
         ResolvedDiscoveryHost{"studio.local", false}},
        {"nothing", std::nullopt, false, {}, " .. ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetworkDiagnostics::resolvePreferredDiscoveryHost(c.advertised, c.advertisedIsWired, c.resolved,
                                                                    c.hostName),
                  c.expected)
            << c.what;
    }
}

// The text is a comma-separated list of kind=host items. An item that does not parse is dropped
// without an error, so a bad list gives an empty vector.
TEST(DiscoveryRules, ParsesPathOptionsStrictly) {
    struct Case {
        const char* text;
        std::vector<DiscoveryPathOption> expected;
    };
    // The kind must match exactly, including case and with no space before it, while the host is
    // trimmed and must not end up blank. A leading equals sign is skipped, so "=wifi=h2" gives h2,
    // but "wifi==h3" splits at the first sign after the kind and the host keeps the second one,
    // "=h3". In the same way "a=b" survives whole as a host.
    const Case cases[] = {
        {"wifi=192.168.1.9,wiredEthernet=10.0.0.5", {{"192.168.1.9", Kind::wifi}, {"10.0.0.5", Kind::wiredEthernet}}},
        {" wiredEthernet=10.0.0.5", {}},
        {"Wifi=1.2.3.4", {}},
        {"bridge=", {}},
        {"bridge=  ", {}},
        {"other", {}},
        {",,other=h1,,", {{"h1", Kind::other}}},
        {"=wifi=h2", {{"h2", Kind::wifi}}},
        {"wifi==h3", {{"=h3", Kind::wifi}}},
        {"bridge= h4 ", {{"h4", Kind::bridge}}},
        {"thunderboltBridge=a=b", {{"a=b", Kind::thunderboltBridge}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetworkDiagnostics::parseDiscoveryPathOptions(c.text), c.expected) << c.text;
    }
}

TEST(DiscoveryRules, OrdersPathOptionsPreferredHostFirstThenByKind) {
    const auto options = NetworkDiagnostics::parseDiscoveryPathOptions(
        "wifi=192.168.1.9,wiredEthernet=10.0.0.5,thunderboltBridge=169.254.3.4,other=10.0.0.5");
    using V = std::vector<DiscoveryPathOption>;
    EXPECT_EQ(
        NetworkDiagnostics::orderedUniqueDiscoveryPathOptions(options, "169.254.3.4"),
        (V{{"169.254.3.4", Kind::thunderboltBridge}, {"10.0.0.5", Kind::wiredEthernet}, {"192.168.1.9", Kind::wifi}}));
    // The preferred host outranks the kind order: Wi-Fi moves to the front here, and the two
    // remaining options keep their order by kind.
    EXPECT_EQ(
        NetworkDiagnostics::orderedUniqueDiscoveryPathOptions(options, "192.168.1.9"),
        (V{{"192.168.1.9", Kind::wifi}, {"169.254.3.4", Kind::thunderboltBridge}, {"10.0.0.5", Kind::wiredEthernet}}));
    // "x" matches no option, so nothing is moved to the front and the kinds tie; the host text
    // then decides, a before b.
    EXPECT_EQ(NetworkDiagnostics::orderedUniqueDiscoveryPathOptions({{"b", Kind::bridge}, {"a", Kind::bridge}}, "x"),
              (V{{"a", Kind::bridge}, {"b", Kind::bridge}}));
    // A bridge (of containers or virtual machines) comes after Wi-Fi.
    EXPECT_EQ(
        NetworkDiagnostics::orderedUniqueDiscoveryPathOptions(
            NetworkDiagnostics::parseDiscoveryPathOptions("bridge=172.17.0.1,other=10.8.0.1,wifi=192.168.1.9"), "x"),
        (V{{"10.8.0.1", Kind::other}, {"192.168.1.9", Kind::wifi}, {"172.17.0.1", Kind::bridge}}));
}

// A known family beats the name: "macMini" wins over a name that says MacBook Pro. With neither
// family nor a telling name the display descriptor decides, and a service that matches nothing
// gets the plain display picture.
TEST(DiscoveryRules, ResolvesTheVisualKind) {
    struct Case {
        std::optional<std::string> family;
        const char* name;
        std::optional<std::string> descriptor;
        Visual expected;
    };
    const Case cases[] = {
        {std::nullopt, "Studio's MacBook Pro", std::nullopt, Visual::macbookPro},
        {"macMini", "Studio's MacBook Pro", std::nullopt, Visual::macMini},
        {"MacMini", "office macmini", std::nullopt, Visual::macMini},
        {std::nullopt, "Mac Studio", std::nullopt, Visual::macStudio},
        {std::nullopt, "MacBook Air", std::nullopt, Visual::macbookAir},
        {std::nullopt, "iMac", std::nullopt, Visual::imac},
        {std::nullopt, "Desk", "Built-in Liquid Retina XDR Display", Visual::macbookPro},
        {std::nullopt, "Desk", "Studio Display", Visual::studioDisplay},
        {std::nullopt, "Desk", "macbook panel", Visual::macbookPro},
        {std::nullopt, "linux-box", std::nullopt, Visual::display},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveVisualKind(c.family, c.name, c.descriptor), c.expected) << c.name;
}

TEST(DiscoveryRules, DecodesTxtRecordsStrictly) {
    // Wire form: length-prefixed strings.
    const std::vector<std::uint8_t> wire = {5,   'a', '=', 'x', 'y', 'z', 3,   'a', '=', 'q',  0,   4,  '=',
                                            'n', 'o', 'k', 4,   'f', 'l', 'a', 'g', 3,   0xC3, '=', '1'};
    // Traced by length byte: 5 reads a=xyz; 3 reads a=q, a repeated key, so the first value stays;
    // 0 is an empty string and is skipped; 4 reads =nok, which has no key and is dropped; 4 reads
    // flag, which has no equals sign and gets an empty value; the last 3 reads a key of the byte
    // 0xC3, which is not ASCII, and is dropped. A bad entry does not spoil the record.
    const auto record = decodeTxtRecordData(wire);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, (TxtRecord{{"a", "xyz"}, {"flag", ""}}));
    // A length that runs past the end: the record is malformed.
    EXPECT_EQ(decodeTxtRecordData(std::vector<std::uint8_t>{3, 'a', '='}), std::nullopt);
    // Zero bytes are valid empty strings, as the record above shows, so it is the size limit that
    // rejects this input and not its content.
    EXPECT_EQ(decodeTxtRecordData(std::vector<std::uint8_t>(kMaxTxtRecordBytes + 1, 0)), std::nullopt);
    // The middle entry is 302 bytes long, more than the 255 a length byte can express. It is
    // dropped while its neighbours are still read, and the second k loses to the first.
    EXPECT_EQ(decodeTxtRecordEntries({"k=v", std::string(300, 'x') + "=y", "k=w"}), (TxtRecord{{"k", "v"}}));

    // A key containing an equals sign cannot survive the wire form, since the reader would split
    // it at that sign, so the encoder leaves the entry out. An empty value does make the round
    // trip.
    const auto encoded = encodeTxtRecordData({{"displayName", "Desk"}, {"bad=key", "v"}, {"pathOptions", ""}});
    EXPECT_EQ(decodeTxtRecordData(encoded), (TxtRecord{{"displayName", "Desk"}, {"pathOptions", ""}}));
}

TEST(DiscoveryRules, ReadsTxtValuesAsTrimmedValidText) {
    // The name ends in U+2028, a line separator, so trimming has to know Unicode white space and
    // not just ASCII. The last two values are invalid UTF-8: an overlong form and an encoded
    // surrogate.
    const TxtRecord record = {{"name", " \t Desk\xE2\x80\xA8 "},
                              {"empty", ""},
                              {"blank", "  "},
                              {"binary", "\xC0\xAF"},
                              {"surrogate", "\xED\xA0\x80"}};
    EXPECT_EQ(txtString("name", record), "Desk");
    // Blank and empty differ: two spaces are trimmed to a present but empty string, whereas a
    // value that was empty from the start counts as absent. Callers must handle both results.
    EXPECT_EQ(txtString("blank", record), "");
    for (const char* key : {"empty", "binary", "surrogate", "missing"})
        EXPECT_EQ(txtString(key, record), std::nullopt);
    EXPECT_EQ(txtString("name", std::nullopt), std::nullopt);
    EXPECT_EQ(txtString("name", TxtRecord{}), std::nullopt);
}

// Trimming runs before the check, so a tab or line break at the ends is harmless while the same
// character inside makes the whole value absent. It is not cut at the control character or cleaned
// up.
TEST(DiscoveryRules, ATxtValueWithAControlCharacterIsAbsent) {
    using namespace std::string_literals;
    struct Case {
        std::string value;
        std::optional<std::string> expected;
    };
    // Rows with a zero byte need the s suffix: a std::string built from a plain literal would end
    // at that byte and the test would miss what follows. U+0085 is itself a control character, yet
    // at the ends it is trimmed as white space.
    const Case cases[] = {
        {"10.0.0.5\0evil"s, std::nullopt},
        {"\0"s, std::nullopt},
        {"Desk\x1b[2J", std::nullopt},
        {"ring\a", std::nullopt},
        {"two\nlines", std::nullopt},
        {"tab\there", std::nullopt},
        {"del\x7F", std::nullopt},
        {"c1\xC2\x9B", std::nullopt},
        // Line breaks and white space at the ends are trimmed first.
        {"\t10.0.0.5\r\n", "10.0.0.5"},
        {"\xC2\x85"
         "Desk\xC2\x85",
         "Desk"},
        {"Caf\xC3\xA9 \xE2\x80\x94 B\xC3\xBCro", "Caf\xC3\xA9 \xE2\x80\x94 B\xC3\xBCro"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(txtString("k", TxtRecord{{"k", c.value}}), c.expected) << ::testing::PrintToString(c.value);
    }
    // Through the record's wire form, too.
    const std::vector<std::uint8_t> wire = {17,  'p', 'r', 'e', 'f', 'e', 'r', 'r', 'e',
                                            'd', 'H', 'o', 's', 't', '=', '1', 0,   '2'};
    // The length 17 covers the 14 bytes of "preferredHost=" and three value bytes: 1, a zero byte
    // and 2.
    EXPECT_EQ(txtString("preferredHost", decodeTxtRecordData(wire)), std::nullopt);
}

TEST(DiscoveryRules, AReceiverIgnoresHostsAndLabelsWithControlCharacters) {
    using namespace std::string_literals;
    // The literal "Studio\x07" is split before "Display" because D is a hex digit and would
    // otherwise become part of the escape.
    const auto r = makeReceiver(service("Desk\x1b[31m\r\nfake", {"192.168.1.9"},
                                        TxtRecord{{"preferredHost", "10.6.6.6\0.example"s},
                                                  {"preferredHostIsWired", "1"},
                                                  {"displayName", "Studio\x07"
                                                                  "Display"},
                                                  {"pathOptions", "wiredEthernet=10.6.6.6\x01"}}));
    ASSERT_TRUE(r);
    // With the advertised host absent, the choice falls back to the resolved address. The wired
    // flag belonged to the rejected host and must not carry over to this one, so prefersWiredPath
    // stays false.
    EXPECT_EQ(r->host, "192.168.1.9");
    EXPECT_FALSE(r->prefersWiredPath);
    EXPECT_EQ(r->displayDescriptor, std::nullopt);
    // The path option text is absent as a whole, so the list is made from the resolved address
    // instead.
    EXPECT_EQ(r->pathOptions, (std::vector<DiscoveryPathOption>{{"192.168.1.9", Kind::other}}));
    // The instance name is kept as advertised; its display form shows where
    // the control characters were.
    EXPECT_EQ(r->displayName, "Desk\x1b[31m\r\nfake");
    // Escape, carriage return and line feed each become one U+FFFD, so three marks appear in
    // total.
    EXPECT_EQ(r->safeDisplayName(), "Desk\xEF\xBF\xBD[31m\xEF\xBF\xBD\xEF\xBF\xBD"
                                    "fake");
}

TEST(DiscoveryRules, TextFromTheNetworkHasASafeDisplayAndLogForm) {
    using namespace std::string_literals;
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        std::string text;
        std::string display;
        std::string log;
    };
    // The display form puts one U+FFFD for a control character, even a two-byte one such as C2 9B,
    // but one for each invalid byte, so C0 AF gives two. The log form writes bytes as \x and two
    // upper-case hex digits. It escapes the backslash too, as \x5C, so text that merely looks like
    // an escape cannot be mistaken for one.
    const Case cases[] = {
        {"Desk", "Desk", "Desk"},
        {"Caf\xC3\xA9 \xF0\x9F\x96\xA5", "Caf\xC3\xA9 \xF0\x9F\x96\xA5", "Caf\xC3\xA9 \xF0\x9F\x96\xA5"},
        {"a\0b"s, "a" + r + "b", "a\\x00b"},
        {"line\nfake [Sender] line", "line" + r + "fake [Sender] line", "line\\x0Afake [Sender] line"},
        {"\x1b[2J\x7F", r + "[2J" + r, "\\x1B[2J\\x7F"},
        {"c1\xC2\x9B", "c1" + r, "c1\\xC2\\x9B"},
        {"bad\xC0\xAF", "bad" + r + r, "bad\\xC0\\xAF"},
        {"cut\xE2\x80", "cut" + r + r, "cut\\xE2\\x80"},
        {"back\\slash", "back\\slash", "back\\x5Cslash"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(displaySafeText(c.text), c.display) << ::testing::PrintToString(c.text);
        EXPECT_EQ(logSafeText(c.text), c.log) << ::testing::PrintToString(c.text);
        EXPECT_TRUE(isValidUTF8(displaySafeText(c.text)));
    }
}

TEST(DiscoveryRules, MakesAReceiver) {
    TxtRecord txt = {{"displayName", " Studio Display "},
                     {"preferredHost", "169.254.3.4"},
                     {"pathOptions", "wifi=192.168.1.9,wiredEthernet=10.0.0.5,thunderboltBridge=169.254.3.4"}};
    auto receiver = makeReceiver(service("Desk", {"192.168.1.9"}, txt));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->id, "local.|_tessaly._tcp.|Desk");
    EXPECT_EQ(receiver->displayDescriptor, "Studio Display");
    // The preferred host is link-local, which is enough to mark the path as wired: the record has
    // no preferredHostIsWired key.
    EXPECT_EQ(receiver->host, "169.254.3.4");
    EXPECT_EQ(receiver->endpointSummary, "169.254.3.4:50999");
    EXPECT_TRUE(receiver->prefersWiredPath);
    // The name "Desk" says nothing about the device, so the picture comes from the descriptor.
    EXPECT_EQ(receiver->visualKind, Visual::studioDisplay);
    EXPECT_EQ(receiver->pathOptions.front(), (DiscoveryPathOption{"169.254.3.4", Kind::thunderboltBridge}));

    // Without options in the record, the addresses make them.
    receiver = makeReceiver(service("Desk", {"fe80::1%eth0", "169.254.8.8"}, TxtRecord{{"pathOptions", "other"}}));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->host, "169.254.8.8");
    // Kinds are derived from the addresses here: 169.254.x.x counts as a Thunderbolt bridge and
    // the IPv6 address as other, with its zone suffix %eth0 kept.
    EXPECT_EQ(receiver->pathOptions, (std::vector<DiscoveryPathOption>{{"169.254.8.8", Kind::thunderboltBridge},
                                                                       {"fe80::1%eth0", Kind::other}}));
    // With no addresses and no record, the host name serves as both host and single path option,
    // without its final dot.
    receiver = makeReceiver(service("Desk", {}, std::nullopt));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->endpointSummary, "studio.local:50999");
    EXPECT_EQ(receiver->pathOptions, (std::vector<DiscoveryPathOption>{{"studio.local", Kind::other}}));

    // Ports outside 1 to 65535 give no receiver. The field is 64 bits wide, so such values arrive
    // here unwrapped: 65536 is not seen as 0.
    for (std::int64_t port : {0, -1, 65536})
        EXPECT_EQ(makeReceiver(service("Desk", {"10.0.0.1"}, {}, port)), std::nullopt);
    EXPECT_EQ(makeReceiver(service("Desk", {}, std::nullopt, 50999, std::nullopt)), std::nullopt);
}

TEST(DiscoveryRules, ConnectsToTheFirstPathWithTheOthersAsAlternates) {
    DiscoveredReceiver r;
    r.host = "A";
    r.port = 50999;
    r.pathOptions = {{"B", Kind::wiredEthernet}, {"A", Kind::thunderboltBridge}, {"C", Kind::wifi}};
    const auto target = connectionTarget(r);
    EXPECT_EQ(target.host, "B");
    // The target is the first path option, B, not r.host. The alternates are r.host followed by
    // the remaining options A and C; A appears twice because duplicates are not removed.
    EXPECT_EQ(target.alternates, (std::vector<std::string>{"A", "A", "C"}));
    EXPECT_EQ(target.port, 50999);
}

TEST(DiscoveryRules, PublishesWiredReceiversFirstThenByName) {
    std::vector<DiscoveredReceiver> receivers(3);
    receivers[0].displayName = "Alpha";
    receivers[1].displayName = "zeta";
    receivers[1].prefersWiredPath = true;
    receivers[2].displayName = "beta";
    // Sorts the vector in place. By name alone zeta would come last; its wired flag puts it ahead
    // of both others.
    sortForPublishing(receivers);
    EXPECT_EQ(receivers[0].displayName, "zeta");
    EXPECT_EQ(receivers[1].displayName, "Alpha");
    EXPECT_EQ(receivers[2].displayName, "beta");
}

} // namespace
} // namespace pravex
