// Installing through PackageKit, against a stand-in PackageKit on a private
// message bus: what is asked of it, and what each of its answers becomes.

#include "app/qt/package_kit_installer.hpp"

#include <optional>
#include <string>

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "app/fake_package_kit.hpp"
#include "app/qt_test_application.hpp"

namespace pravex {
namespace {

using testing::Answer;
using testing::FakePackageKit;
using testing::PrivateBus;

class PackageKitInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::testApplication();
        ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
        client_ = QDBusConnection::connectToBus(bus_.address(), "client");
        ASSERT_TRUE(client_.isConnected());
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus("client");
        testing::releaseAndDisconnect("service");
    }

    FakePackageKit& serve(Answer answer) {
        QDBusConnection service = QDBusConnection::connectToBus(bus_.address(), "service");
        fake_ = std::make_unique<FakePackageKit>(service, std::move(answer));
        EXPECT_TRUE(
            service.registerVirtualObject("/org/freedesktop/PackageKit", fake_.get(), QDBusConnection::SubPath));
        EXPECT_TRUE(service.registerService("org.freedesktop.PackageKit"));
        return *fake_;
    }

    // Runs install() to its completion (or a generous limit).
    std::optional<std::optional<std::string>> install(PackageKitInstaller& installer, const char* path) {
        // The outer optional tells whether the callback ran at all, the inner one holds the
        // failure text and is empty after a success. A timeout therefore returns an empty outer
        // value, which the tests check first.
        std::optional<std::optional<std::string>> outcome;
        installer.install(path, [&](std::optional<std::string> failure) { outcome = std::move(failure); });
        QElapsedTimer waited;
        waited.start();
        while (!outcome && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return outcome;
    }

    PrivateBus bus_;
    // QDBusConnection has no default constructor, so the member starts as an unconnected one until
    // SetUp() replaces it.
    QDBusConnection client_{QString()};
    std::unique_ptr<FakePackageKit> fake_;
};

TEST_F(PackageKitInstallerTest, WithoutPackageKitOnTheBusItIsNotAvailableAndAnInstallSaysWhy) {
    PackageKitInstaller installer(client_);
    EXPECT_FALSE(installer.available());
    auto outcome = install(installer, "/tmp/pravex_2.0.0_amd64.deb");
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    // The sentence is searched for rather than compared whole, so other text may stand around it.
    EXPECT_NE((*outcome)->find("PackageKit could not start an installation"), std::string::npos) << **outcome;
}

TEST_F(PackageKitInstallerTest, ThePackageIsHandedOverByItsAbsolutePathWithoutTheTrustedOnlyFlag) {
    FakePackageKit& fake = serve({});
    PackageKitInstaller installer(client_);
    EXPECT_TRUE(installer.available());
    auto outcome = install(installer, "/tmp/updates/../updates/pravex_2.0.0_amd64.deb");
    ASSERT_TRUE(outcome.has_value());
    // The streamed text is evaluated only when the expectation fails, which is when the inner
    // optional does hold a message to dereference.
    EXPECT_FALSE(outcome->has_value()) << **outcome;
    // The path went in with a detour through "..", and has to arrive without it.
    EXPECT_EQ(fake.files, QStringList{"/tmp/updates/pravex_2.0.0_amd64.deb"});
    EXPECT_EQ(fake.flags, 0u);
    EXPECT_FALSE(installer.installing());
}

TEST_F(PackageKitInstallerTest, EachWayOfFailingReachesTheUserInWords) {
    struct Case {
        const char* name;
        Answer answer;
        const char* says;
    };
    const Case cases[] = {
        {"refused by policy",
         {"org.freedesktop.PackageKit.Transaction.RefusedByPolicy", {}, 1},
         "PackageKit refused the package: Not authorized"},
        {"failed with details",
         {{}, "Dependency libfoo1 cannot be satisfied", 2},
         "The package was not installed: Dependency libfoo1 cannot be satisfied"},
        {"cancelled", {{}, {}, 3}, "The installation was cancelled."},
        {"failed without details", {{}, {}, 2}, "The package was not installed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.answer);
        PackageKitInstaller installer(client_);
        auto outcome = install(installer, "/tmp/pravex_2.0.0_amd64.deb");
        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(outcome->has_value());
        EXPECT_EQ(**outcome, c.says);
        // Connections are looked up by name, so without this the next turn's serve() would get the
        // old connection back, with the previous object and service name still registered on it.
        testing::releaseAndDisconnect("service");
    }
}

} // namespace
} // namespace pravex
