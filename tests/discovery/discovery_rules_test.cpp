// The rules that turn a resolved service into a receiver: TXT decoding,
// host choice, path options, device pictures and the connection target.

#include <gtest/gtest.h>

#include "discovery/discovery_rules.hpp"

namespace pravex {
namespace {

using Kind = LocalInterfaceKind;
using Visual = DiscoveredReceiverVisualKind;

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

TEST(DiscoveryRules, ParsesPathOptionsStrictly) {
    struct Case {
        const char* text;
        std::vector<DiscoveryPathOption> expected;
    };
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
    EXPECT_EQ(
        NetworkDiagnostics::orderedUniqueDiscoveryPathOptions(options, "192.168.1.9"),
        (V{{"192.168.1.9", Kind::wifi}, {"169.254.3.4", Kind::thunderboltBridge}, {"10.0.0.5", Kind::wiredEthernet}}));
    EXPECT_EQ(NetworkDiagnostics::orderedUniqueDiscoveryPathOptions({{"b", Kind::bridge}, {"a", Kind::bridge}}, "x"),
              (V{{"a", Kind::bridge}, {"b", Kind::bridge}}));
}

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
    const auto record = decodeTxtRecordData(wire);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, (TxtRecord{{"a", "xyz"}, {"flag", ""}}));
    // A length that runs past the end: the record is malformed.
    EXPECT_EQ(decodeTxtRecordData(std::vector<std::uint8_t>{3, 'a', '='}), std::nullopt);
    EXPECT_EQ(decodeTxtRecordData(std::vector<std::uint8_t>(kMaxTxtRecordBytes + 1, 0)), std::nullopt);
    EXPECT_EQ(decodeTxtRecordEntries({"k=v", std::string(300, 'x') + "=y", "k=w"}), (TxtRecord{{"k", "v"}}));

    const auto encoded = encodeTxtRecordData({{"displayName", "Desk"}, {"bad=key", "v"}, {"pathOptions", ""}});
    EXPECT_EQ(decodeTxtRecordData(encoded), (TxtRecord{{"displayName", "Desk"}, {"pathOptions", ""}}));
}

TEST(DiscoveryRules, ReadsTxtValuesAsTrimmedValidText) {
    const TxtRecord record = {{"name", " \t Desk\xE2\x80\xA8 "},
                              {"empty", ""},
                              {"blank", "  "},
                              {"binary", "\xC0\xAF"},
                              {"surrogate", "\xED\xA0\x80"}};
    EXPECT_EQ(txtString("name", record), "Desk");
    EXPECT_EQ(txtString("blank", record), "");
    for (const char* key : {"empty", "binary", "surrogate", "missing"})
        EXPECT_EQ(txtString(key, record), std::nullopt);
    EXPECT_EQ(txtString("name", std::nullopt), std::nullopt);
    EXPECT_EQ(txtString("name", TxtRecord{}), std::nullopt);
}

TEST(DiscoveryRules, MakesAReceiver) {
    TxtRecord txt = {{"displayName", " Studio Display "},
                     {"preferredHost", "169.254.3.4"},
                     {"pathOptions", "wifi=192.168.1.9,wiredEthernet=10.0.0.5,thunderboltBridge=169.254.3.4"}};
    auto receiver = makeReceiver(service("Desk", {"192.168.1.9"}, txt));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->id, "local.|_tessaly._tcp.|Desk");
    EXPECT_EQ(receiver->displayDescriptor, "Studio Display");
    EXPECT_EQ(receiver->host, "169.254.3.4");
    EXPECT_EQ(receiver->endpointSummary, "169.254.3.4:50999");
    EXPECT_TRUE(receiver->prefersWiredPath);
    EXPECT_EQ(receiver->visualKind, Visual::studioDisplay);
    EXPECT_EQ(receiver->pathOptions.front(), (DiscoveryPathOption{"169.254.3.4", Kind::thunderboltBridge}));

    // Without options in the record, the addresses make them.
    receiver = makeReceiver(service("Desk", {"fe80::1%eth0", "169.254.8.8"}, TxtRecord{{"pathOptions", "other"}}));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->host, "169.254.8.8");
    EXPECT_EQ(receiver->pathOptions, (std::vector<DiscoveryPathOption>{{"169.254.8.8", Kind::thunderboltBridge},
                                                                       {"fe80::1%eth0", Kind::other}}));
    receiver = makeReceiver(service("Desk", {}, std::nullopt));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->endpointSummary, "studio.local:50999");
    EXPECT_EQ(receiver->pathOptions, (std::vector<DiscoveryPathOption>{{"studio.local", Kind::other}}));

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
    EXPECT_EQ(target.alternates, (std::vector<std::string>{"A", "A", "C"}));
    EXPECT_EQ(target.port, 50999);
}

TEST(DiscoveryRules, PublishesWiredReceiversFirstThenByName) {
    std::vector<DiscoveredReceiver> receivers(3);
    receivers[0].displayName = "Alpha";
    receivers[1].displayName = "zeta";
    receivers[1].prefersWiredPath = true;
    receivers[2].displayName = "beta";
    sortForPublishing(receivers);
    EXPECT_EQ(receivers[0].displayName, "zeta");
    EXPECT_EQ(receivers[1].displayName, "Alpha");
    EXPECT_EQ(receivers[2].displayName, "beta");
}

} // namespace
} // namespace pravex
