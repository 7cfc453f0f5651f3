/*
 * Checks the reading of signed update feeds, the matching of a package against its offer, and the
 * choice of one offer for a machine and install kind. Most tests build an offer as JSON, dump it
 * to text, wrap that text and its signature in a feed document, and pass the bytes to a reader
 * with a public key. The readers return a variant holding either the parsed result or a refusal
 * message, while checkPackage returns an optional reason that is empty on success. Refusals are
 * recognised by a fragment of their message. Since the signature covers the dumped text, an edit
 * must come before feedDocument unless a mismatch is wanted.
 */
#include "update/feed.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "update_test_keys.hpp"

namespace pravex::update {
namespace {

using test::bytesOf;
using test::SigningKey;

const std::string kPackage = "#!/bin/sh\necho new Pravex\n";

// Gives an empty string for an accepted feed. A search for a non-empty fragment then finds
// nothing, so a document that is wrongly accepted fails its row instead of throwing from std::get.
std::string errorOf(const FeedResult& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

TEST(UpdateFeed, ReadsASignedOffer) {
    SigningKey key;
    auto offer = test::offerFor(key, kPackage, "1.4.2", "https://updates.example.org/p/Pravex-1.4.2.AppImage",
                                "Pravex-1.4.2.AppImage");
    auto doc = test::feedDocument(key, offer.dump());
    FeedResult r = readFeed(bytesOf(doc), key.publicKey);
    ASSERT_TRUE(std::holds_alternative<UpdateOffer>(r)) << errorOf(r);
    const auto& o = std::get<UpdateOffer>(r);
    EXPECT_EQ(o.version.text(), "1.4.2");
    EXPECT_EQ(o.url, "https://updates.example.org/p/Pravex-1.4.2.AppImage");
    EXPECT_EQ(o.fileName, "Pravex-1.4.2.AppImage");
    EXPECT_EQ(o.length, kPackage.size());
    // An empty result means the package was accepted, hence EXPECT_FALSE on the good case.
    EXPECT_FALSE(checkPackage(bytesOf(kPackage), o, key.publicKey));
}

// Each case changes the offer after it was made; the feed is then signed
// with the test key, so only the changed field can be the reason.
TEST(UpdateFeed, RefusesSignedOffersWithBadFields) {
    struct Case {
        const char* name;
        // Edits the offer in place. It may also erase a field or give it another JSON type, as the
        // rows with a missing version and a text length do.
        std::function<void(nlohmann::json&)> change;
        const char* message;
    };
    // Rows are built to break one rule at a time. The non-hex digest has the full 64 characters,
    // so its length cannot be the reason for refusal, and the huge length is just one byte over
    // kMaxPackageBytes.
    const Case cases[] = {
        {"version not dotted", [](auto& j) { j["version"] = "2.0-beta"; }, "not a dotted number"},
        {"version missing", [](auto& j) { j.erase("version"); }, "not a dotted number"},
        {"http package address", [](auto& j) { j["url"] = "http://updates.example.org/P.AppImage"; }, "not an https"},
        {"relative address", [](auto& j) { j["url"] = "/P.AppImage"; }, "not an https"},
        {"name with a parent part", [](auto& j) { j["fileName"] = "../Pravex.AppImage"; }, "not a plain file name"},
        {"name with a folder", [](auto& j) { j["fileName"] = "bin/Pravex"; }, "not a plain file name"},
        {"absolute name", [](auto& j) { j["fileName"] = "/usr/bin/pravex"; }, "not a plain file name"},
        {"backslash name", [](auto& j) { j["fileName"] = "..\\Pravex"; }, "not a plain file name"},
        {"hidden name", [](auto& j) { j["fileName"] = ".bashrc"; }, "not a plain file name"},
        {"dot dot", [](auto& j) { j["fileName"] = ".."; }, "not a plain file name"},
        {"empty name", [](auto& j) { j["fileName"] = ""; }, "not a plain file name"},
        {"newline in name", [](auto& j) { j["fileName"] = "a\nb"; }, "not a plain file name"},
        {"zero length", [](auto& j) { j["length"] = 0; }, "length"},
        {"negative length", [](auto& j) { j["length"] = -5; }, "length"},
        {"text length", [](auto& j) { j["length"] = "12"; }, "length"},
        {"huge length", [](auto& j) { j["length"] = kMaxPackageBytes + 1; }, "length"},
        {"short digest", [](auto& j) { j["sha256"] = "abcd"; }, "SHA-256"},
        {"digest not hex", [](auto& j) { j["sha256"] = std::string(64, 'g'); }, "SHA-256"},
        {"short package signature", [](auto& j) { j["signature"] = "AAAA"; }, "package signature"},
    };
    SigningKey key;
    for (const auto& c : cases) {
        // Made anew for each row, so that one row's change does not carry over into the next.
        auto offer = test::offerFor(key, kPackage, "1.4.2", "https://updates.example.org/P.AppImage", "P.AppImage");
        c.change(offer);
        auto doc = test::feedDocument(key, offer.dump());
        std::string why = errorOf(readFeed(bytesOf(doc), key.publicKey));
        EXPECT_NE(why.find(c.message), std::string::npos) << c.name << ": " << why;
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this prefix.
        EXPECT_EQ(why.rfind("The update feed was refused: ", 0), 0u) << c.name;
    }
}

TEST(UpdateFeed, RefusesDocumentsThatAreNotSignedByTheKey) {
    SigningKey key, other;
    const std::string offer =
        test::offerFor(key, kPackage, "9.0", "https://updates.example.org/P.AppImage", "P.AppImage").dump();
    const std::string good = test::feedDocument(key, offer);
    struct Case {
        const char* name;
        std::string document;
        const char* message;
    };
    std::string tampered = offer;
    // Of the values passed to offerFor, only the version contains "9.0". The replacement has the
    // same length, so the text stays well-formed JSON and differs from the signed text in one
    // digit. If the text were not found, replace would throw std::out_of_range.
    tampered.replace(tampered.find("9.0"), 3, "9.1");
    // Pairs the changed offer with a genuine signature over the unchanged one, so both fields are
    // well-formed and only the verification can fail.
    nlohmann::json swapped = {{"feed", base64::encode(bytesOf(tampered))}, {"signature", key.signBase64(offer)}};
    // Two kinds of refusal are kept apart: a well-formed document whose signature fails, and one
    // that cannot be taken apart at all. The oversized row appends kMaxFeedBytes spaces to a good
    // document. Trailing spaces are legal in JSON, so the size limit has to be what refuses it.
    const Case cases[] = {
        {"other key", test::feedDocument(other, offer), "signature does not match"},
        {"offer changed after signing", swapped.dump(), "signature does not match"},
        {"truncated", good.substr(0, good.size() / 2), "truncated or damaged"},
        {"truncated by one", good.substr(0, good.size() - 1), "truncated or damaged"},
        {"empty", "", "truncated or damaged"},
        {"not an object", "[1,2]", "truncated or damaged"},
        {"no signature", nlohmann::json{{"feed", base64::encode(bytesOf(offer))}}.dump(), "truncated or damaged"},
        {"signature too short", nlohmann::json{{"feed", base64::encode(bytesOf(offer))}, {"signature", "AAAA"}}.dump(),
         "truncated or damaged"},
        {"offer not Base64", nlohmann::json{{"feed", "%%%"}, {"signature", key.signBase64("x")}}.dump(),
         "truncated or damaged"},
        {"oversized", good + std::string(kMaxFeedBytes, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        std::string why = errorOf(readFeed(bytesOf(c.document), key.publicKey));
        EXPECT_NE(why.find(c.message), std::string::npos) << c.name << ": " << why;
    }
}

TEST(UpdateFeed, PackageMustMatchLengthDigestAndSignature) {
    SigningKey key, other;
    auto offerJson = test::offerFor(key, kPackage, "2.0", "https://u.example.org/P", "P");
    auto doc = test::feedDocument(key, offerJson.dump());
    // std::get throws if the feed was refused, which ends the test here; the rows below all start
    // from an accepted offer.
    UpdateOffer offer = std::get<UpdateOffer>(readFeed(bytesOf(doc), key.publicKey));

    std::string flipped = kPackage;
    // Turns the 'b' of "/bin/sh" into 'c' (0x62 ^ 1 = 0x63). The length stays the same, so the
    // length check cannot catch it.
    flipped[3] ^= 1;
    UpdateOffer otherSigner = offer;
    // A real signature over the right bytes, made with a key that the check is not given.
    otherSigner.signature = other.sign(bytesOf(kPackage));
    UpdateOffer wrongDigest = offer;
    // Changes only this copy's digest. The package and its signature still agree, so the digest
    // comparison is the one check left to fail.
    wrongDigest.sha256[0] ^= 1;
    struct Case {
        const char* name;
        std::string package;
        UpdateOffer offer;
        const char* message;
    };
    // The expected messages also pin down which reason is reported when several apply. A flipped
    // byte breaks both signature and digest, and the signature must be named; a shortened or
    // lengthened package breaks those too, and the length must be named.
    const Case cases[] = {
        {"one byte changed", flipped, offer, "signature does not match"},
        {"truncated", kPackage.substr(0, kPackage.size() - 1), offer, "bytes long"},
        {"longer", kPackage + "x", offer, "bytes long"},
        {"signed by another key", kPackage, otherSigner, "signature does not match"},
        {"digest differs", kPackage, wrongDigest, "SHA-256 differs"},
    };
    for (const auto& c : cases) {
        auto why = checkPackage(bytesOf(c.package), c.offer, key.publicKey);
        // Has to be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(why) << c.name;
        EXPECT_NE(why->find(c.message), std::string::npos) << c.name << ": " << *why;
    }
}

TEST(UpdateFeed, PublicKeyIsBase64OfThirtyTwoBytes) {
    SigningKey key;
    EXPECT_EQ(parsePublicKey(base64::encode(key.publicKey)), std::optional<PublicKey>(key.publicKey));
    EXPECT_FALSE(parsePublicKey(""));
    // One byte short of a key, and still valid Base64, so only the decoded size can refuse it.
    EXPECT_FALSE(parsePublicKey(base64::encode(std::span(key.publicKey).first(31))));
    EXPECT_FALSE(parsePublicKey("REPLACE_WITH_BASE64_ED25519_PUBLIC_KEY"));
}

// A feed with one package per architecture and kind.
std::string packagesFeed(const SigningKey& key, const nlohmann::json& packages) {
    // The version stands once beside the list rather than in the entries, so one feed describes
    // one release for all its packages.
    nlohmann::json signedPart = {{"version", "2.1.0"}, {"packages", packages}};
    return test::feedDocument(key, signedPart.dump());
}

nlohmann::json packageEntry(const SigningKey& key, const char* architecture, const char* kind, const char* fileName) {
    auto entry =
        test::offerFor(key, kPackage, "ignored", std::string("https://updates.example.org/") + fileName, fileName);
    // The version belongs to the enclosing object in this form of feed, so the one offerFor had to
    // be given is dropped.
    entry.erase("version");
    entry["architecture"] = architecture;
    entry["kind"] = kind;
    return entry;
}

TEST(UpdateFeed, AnOlderFeedsSingleOfferIsAnX86_64AppImage) {
    SigningKey key;
    auto doc = test::feedDocument(
        key, test::offerFor(key, kPackage, "1.4.2", "https://updates.example.org/P.AppImage", "P.AppImage").dump());
    FeedOffersResult r = readFeedOffers(bytesOf(doc), key.publicKey);
    // The streamed std::get is evaluated only when the assertion fails, and then the variant does
    // hold the message.
    ASSERT_TRUE(std::holds_alternative<std::vector<UpdateOffer>>(r)) << std::get<std::string>(r);
    const auto& offers = std::get<std::vector<UpdateOffer>>(r);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].version.text(), "1.4.2");
    // Neither the architecture nor the kind was given when the offer was made; the reader supplies
    // both for a feed without a package list.
    EXPECT_EQ(offers[0].architecture, "x86_64");
    EXPECT_EQ(offers[0].kind, PackageKind::appimage);
    EXPECT_EQ(offers[0].fileName, "P.AppImage");
    // Chosen as such: by an x86_64 AppImage and by a plain x86_64 build, by nothing else.
    EXPECT_TRUE(chooseOffer(offers, "x86_64", PackageKind::appimage));
    EXPECT_TRUE(chooseOffer(offers, "x86_64", PackageKind::none));
    EXPECT_FALSE(chooseOffer(offers, "x86_64", PackageKind::deb));
    EXPECT_FALSE(chooseOffer(offers, "aarch64", PackageKind::appimage));
}

TEST(UpdateFeed, ReadsEveryPackageOfTheList) {
    SigningKey key;
    // A braced list of two JSON objects becomes a JSON array, which is the form the package list
    // needs.
    auto doc = packagesFeed(key, {packageEntry(key, "amd64", "deb", "pravex_2.1.0_amd64.deb"),
                                  packageEntry(key, "x86_64", "appimage", "Pravex-2.1.0-x86_64.AppImage")});
    FeedOffersResult r = readFeedOffers(bytesOf(doc), key.publicKey);
    ASSERT_TRUE(std::holds_alternative<std::vector<UpdateOffer>>(r)) << std::get<std::string>(r);
    const auto& offers = std::get<std::vector<UpdateOffer>>(r);
    ASSERT_EQ(offers.size(), 2u);
    // The feed states its version once, and both offers must carry it.
    EXPECT_EQ(offers[0].version.text(), "2.1.0");
    EXPECT_EQ(offers[0].kind, PackageKind::deb);
    // The architecture keeps the feed's own spelling; "amd64" is not turned into the machine name
    // "x86_64" on reading.
    EXPECT_EQ(offers[0].architecture, "amd64");
    EXPECT_EQ(offers[0].fileName, "pravex_2.1.0_amd64.deb");
    EXPECT_EQ(offers[1].version.text(), "2.1.0");
    EXPECT_EQ(offers[1].kind, PackageKind::appimage);
    EXPECT_FALSE(checkPackage(bytesOf(kPackage), offers[0], key.publicKey));
}

TEST(UpdateFeed, RefusesPackageListsWithBadEntries) {
    struct Case {
        const char* name;
        // A function rather than a finished value, because the entries must be signed with the key
        // that is created after the table.
        std::function<nlohmann::json(const SigningKey&)> packages;
        const char* message;
    };
    const Case cases[] = {
        {"empty list", [](const SigningKey&) { return nlohmann::json::array(); }, "package list"},
        {"not a list", [](const SigningKey&) { return nlohmann::json("deb"); }, "package list"},
        {"unknown kind",
         [](const SigningKey& k) { return nlohmann::json::array({packageEntry(k, "amd64", "rpm", "p.rpm")}); }, "kind"},
        {"no architecture",
         [](const SigningKey& k) {
             auto e = packageEntry(k, "amd64", "deb", "p.deb");
             e.erase("architecture");
             // The explicit array call guarantees a list with one entry; plain braces around a
             // single JSON value can be taken as a copy of that value instead.
             return nlohmann::json::array({e});
         },
         "architecture"},
        {"odd architecture",
         [](const SigningKey& k) { return nlohmann::json::array({packageEntry(k, "../amd64", "deb", "p.deb")}); },
         "architecture"},
        {"hidden file name",
         [](const SigningKey& k) { return nlohmann::json::array({packageEntry(k, "amd64", "deb", ".p.deb")}); },
         "not a plain file name"},
    };
    SigningKey key;
    for (const auto& c : cases) {
        auto doc = packagesFeed(key, c.packages(key));
        FeedOffersResult r = readFeedOffers(bytesOf(doc), key.publicKey);
        // Stops the test if the list was accepted, since the std::get below would throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
        EXPECT_NE(std::get<std::string>(r).find(c.message), std::string::npos)
            << c.name << ": " << std::get<std::string>(r);
    }
}

TEST(UpdateFeed, ChoosesThePackageThatFitsTheArchitectureAndInstallKind) {
    auto make = [](const char* architecture, PackageKind kind) {
        // The fields left empty play no part in the choice, which is expected to work from
        // architecture and kind. The length of 1 is a filler, and the parsed version is
        // dereferenced unchecked because its text is a constant.
        UpdateOffer o{*Version::parse("2.1.0"), {}, {}, 1, {}, {}};
        o.architecture = architecture;
        o.kind = kind;
        // The name serves as a label that tells the offers apart: make("amd64", PackageKind::deb)
        // gives "amd64.deb", which the table can then compare.
        o.fileName = std::string(architecture) + (kind == PackageKind::deb ? ".deb" : ".AppImage");
        return o;
    };
    const std::vector<UpdateOffer> all = {make("amd64", PackageKind::deb), make("arm64", PackageKind::deb),
                                          make("x86_64", PackageKind::appimage),
                                          make("aarch64", PackageKind::appimage)};
    const std::vector<UpdateOffer> appImagesOnly = {make("x86_64", PackageKind::appimage),
                                                    make("aarch64", PackageKind::appimage)};
    const std::vector<UpdateOffer> debsOnly = {make("amd64", PackageKind::deb)};
    struct Case {
        const std::vector<UpdateOffer>* offers;
        const char* machine;
        PackageKind kind;
        const char* chosen; // nullptr: none fits
    };
    // A build with a known kind gets that kind or nothing: a deb install is not offered an
    // AppImage, nor the reverse. Kind none prefers the deb and falls back to the AppImage. For
    // aarch64 it picks arm64.deb from the full list and aarch64.AppImage from the list without
    // debs, but nothing from debsOnly, whose one package is for amd64.
    const Case cases[] = {
        {&all, "x86_64", PackageKind::deb, "amd64.deb"},
        {&all, "aarch64", PackageKind::deb, "arm64.deb"},
        {&all, "x86_64", PackageKind::appimage, "x86_64.AppImage"},
        {&all, "aarch64", PackageKind::appimage, "aarch64.AppImage"},
        {&all, "x86_64", PackageKind::none, "amd64.deb"},
        {&all, "aarch64", PackageKind::none, "arm64.deb"},
        {&all, "riscv64", PackageKind::deb, nullptr},
        {&all, "riscv64", PackageKind::none, nullptr},
        {&appImagesOnly, "x86_64", PackageKind::deb, nullptr},
        {&appImagesOnly, "x86_64", PackageKind::none, "x86_64.AppImage"},
        {&appImagesOnly, "aarch64", PackageKind::none, "aarch64.AppImage"},
        {&debsOnly, "x86_64", PackageKind::appimage, nullptr},
        {&debsOnly, "aarch64", PackageKind::none, nullptr},
    };
    for (const auto& c : cases) {
        auto chosen = chooseOffer(*c.offers, c.machine, c.kind);
        const std::string label = std::string(c.machine) + " " + std::string(packageKindName(c.kind));
        if (!c.chosen) {
            // The arrow is reached only when the expectation fails, which means an offer was
            // chosen and can be dereferenced.
            EXPECT_FALSE(chosen) << label << " got " << chosen->fileName;
        } else {
            ASSERT_TRUE(chosen) << label;
            EXPECT_EQ(chosen->fileName, c.chosen) << label;
        }
    }
}

// Debs are listed under Debian's architecture names and AppImages under the machine's own, so a
// machine name must be translated before it is compared with a deb: "x86_64" has to find "amd64".
// For riscv64 both names are the same.
TEST(UpdateFeed, MachineNamesMapToDebianArchitectures) {
    EXPECT_EQ(debianArchitecture("x86_64"), "amd64");
    EXPECT_EQ(debianArchitecture("aarch64"), "arm64");
    EXPECT_EQ(debianArchitecture("armv7l"), "armhf");
    EXPECT_EQ(debianArchitecture("riscv64"), "riscv64");
}

} // namespace
} // namespace pravex::update
