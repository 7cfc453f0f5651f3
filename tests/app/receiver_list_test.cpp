// The main window's receiver list over the discovery service with a fake
// DNS-SD browser: what the rows show, which receiver and path are chosen,
// and what "Connect & Stream" then asks of the coordinator.

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/qt/receiver_option_row.hpp"
#include "app/qt/sender_main_window.hpp"
#include "app/qt_test_application.hpp"
#include "session/coordinator_fixture.hpp"
#include "support/fake_dns_service_browser.hpp"

namespace pravex {
namespace {

using Kind = LocalInterfaceKind;

// The window is not opened in SetUp(), so that a test can first store settings for it to start
// from. Discovery is fed by hand through the browser's events, and the coordinator shows what a
// connection would ask for.
class ReceiverListTest : public testing::CoordinatorTest {
protected:
    void SetUp() override {
        testing::testApplication();
        CoordinatorTest::SetUp();
        store = std::make_unique<SettingsStore>(dir.filePath("Pravex.ini"));
        discovery = ReceiverDiscoveryService::create(std::make_unique<testing::FakeDnsServiceBrowser>(browser));
    }
    // The window was built over the coordinator and the queue, so it goes before the base class
    // does its own teardown.
    void TearDown() override {
        window.reset();
        CoordinatorTest::TearDown();
    }

    void open() {
        window = std::make_unique<SenderMainWindow>(coordinator, queue, *store, discovery);
        window->show();
        queue.drain();
    }
    // The one place where a service's identity is put together. Finding, resolving and removing a
    // receiver must name the same service, or a withdrawal would not match what was announced.
    static DnsServiceName named(const std::string& name) { return {name, "_tessaly._tcp.", "local."}; }
    // A receiver appears on the network, with the TXT record it advertises.
    void announce(const std::string& name, const std::string& address, std::optional<TxtRecord> txt = std::nullopt) {
        browser->events.didFind(named(name), false);
        ResolvedDnsService resolved;
        resolved.service = named(name);
        resolved.port = 50999;
        resolved.addresses = {address};
        resolved.txtRecord = std::move(txt);
        browser->events.didResolve(resolved);
    }
    void withdraw(const std::string& name) { browser->events.didRemove(named(name), false); }

    // The rows in the order seen on screen. findChildren() follows the object tree, so they are
    // sorted by their vertical position, and rows that are hidden within the window are left out.
    std::vector<ReceiverOptionRow*> rows() const {
        std::vector<ReceiverOptionRow*> out;
        for (auto* row : window->findChildren<ReceiverOptionRow*>())
            if (row->isVisibleTo(window.get())) out.push_back(row);
        std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
        return out;
    }
    // Finds a row by the receiver's name. A missing row is recorded as a failure and returned as
    // null, so a test that goes on to use the pointer asserts it first. The tests look a row up
    // again after the list has changed instead of holding on to an earlier pointer.
    ReceiverOptionRow* row(const std::string& name) const {
        for (auto* r : rows())
            if (r->receiver().displayName == name) return r;
        ADD_FAILURE() << "no row " << name;
        return nullptr;
    }
    // Gives a receiver's name, or "(none)" when the manual endpoint is in use or nothing is
    // listed, so that expectations can compare plain text.
    std::string selectedName() const {
        auto receiver = window->selectedReceiver();
        return receiver ? receiver->displayName : "(none)";
    }
    template <class W> W* find(const char* name) const { return window->findChild<W*>(name); }
    QPushButton* action() const { return find<QPushButton>("action"); }

    QTemporaryDir dir;
    std::unique_ptr<SettingsStore> store;
    // Shared with the fake that the discovery service owns: the tests raise events on it and read
    // from it how often a search was started or stopped.
    std::shared_ptr<testing::FakeDnsServiceBrowser::State> browser =
        std::make_shared<testing::FakeDnsServiceBrowser::State>();
    std::shared_ptr<ReceiverDiscoveryService> discovery;
    std::unique_ptr<SenderMainWindow> window;
};

TEST_F(ReceiverListTest, SearchesWhileNoneIsFoundAndShowsDiscoveryErrors) {
    open();
    ASSERT_EQ(browser->searches.size(), 1u) << "browsing starts when the window appears";
    EXPECT_TRUE(find<QWidget>("searching")->isVisible());
    EXPECT_FALSE(find<QWidget>("receiverList")->isVisible());
    EXPECT_FALSE(find<QWidget>("discoveryError")->isVisible());
    EXPECT_FALSE(action()->isEnabled()) << "no receiver and no manual host";

    browser->events.didNotSearch("DNS-SD is not available");
    // Asserted because the message is dereferenced below to compare it with the label.
    ASSERT_TRUE(discovery->lastErrorMessage().has_value());
    EXPECT_TRUE(find<QWidget>("discoveryError")->isVisible());
    EXPECT_EQ(find<QLabel>("discoveryError")->text().toStdString(), *discovery->lastErrorMessage());

    // Closing the window stops browsing; showing it again starts anew.
    window->hide();
    EXPECT_EQ(browser->stopCount, 1);
    window->show();
    // The count goes from one to two: showing the window again starts a new search, it does not
    // resume the stopped one.
    EXPECT_EQ(browser->searches.size(), 2u);
}

TEST_F(ReceiverListTest, TheFirstReceiverIsChosenUnlessTheLastHostNamesAnother) {
    // Stored before the window opens, while no receiver is known yet. It names Bravo, which is
    // announced second.
    store->setText(SettingsKey::lastReceiverHost, "Bravo");
    open();
    announce("Alpha", "192.168.1.10");
    EXPECT_EQ(selectedName(), "Alpha") << "the last host names none of them";
    announce("Bravo", "192.168.1.11");
    announce("Charlie", "192.168.1.12");
    // Bravo matches the stored host, but that host is consulted when a choice has to be made, not
    // on each arrival. Otherwise the choice would jump while the user looks at the list.
    EXPECT_EQ(selectedName(), "Alpha") << "a chosen receiver that stays listed stays chosen";
    EXPECT_TRUE(find<QWidget>("receiverList")->isVisible());
    EXPECT_FALSE(find<QWidget>("searching")->isVisible());
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_TRUE(row("Alpha")->isSelected());
    EXPECT_FALSE(row("Bravo")->isSelected());
    EXPECT_TRUE(action()->isEnabled()) << "a receiver is chosen";

    // It goes: the stored last host is another receiver's name.
    withdraw("Alpha");
    EXPECT_EQ(selectedName(), "Bravo");
    EXPECT_TRUE(row("Bravo")->isSelected());
    // The stored host may also be an address.
    store->setText(SettingsKey::lastReceiverHost, "192.168.1.12");
    withdraw("Bravo");
    EXPECT_EQ(selectedName(), "Charlie");

    withdraw("Charlie");
    // With the last receiver gone the choice is empty and the searching view returns, as at the
    // start.
    EXPECT_EQ(selectedName(), "(none)");
    EXPECT_TRUE(find<QWidget>("searching")->isVisible());
}

TEST_F(ReceiverListTest, ClickingARowChoosesItAndTheManualEndpointCanBeUsedInstead) {
    open();
    announce("Alpha", "192.168.1.10");
    announce("Bravo", "192.168.1.11");
    // Sent as a real mouse click on the row, so it goes through the row's own event handling and
    // not through a call on the window.
    QTest::mouseClick(row("Bravo"), Qt::LeftButton);
    EXPECT_EQ(selectedName(), "Bravo");
    EXPECT_TRUE(row("Bravo")->isSelected());
    EXPECT_FALSE(row("Alpha")->isSelected());

    // Opens the manual part, where the button that gives up the chosen receiver is found.
    find<QToolButton>("manualEndpoint")->click();
    ASSERT_TRUE(find<QPushButton>("useManualEndpoint")->isVisible()) << "shown while a receiver is chosen";
    find<QPushButton>("useManualEndpoint")->click();
    EXPECT_EQ(selectedName(), "(none)");
    EXPECT_FALSE(find<QPushButton>("useManualEndpoint")->isVisible());
    EXPECT_FALSE(row("Bravo")->isSelected());
    // With no receiver chosen, the host field alone decides whether the button can be used, and it
    // is still empty.
    EXPECT_FALSE(action()->isEnabled()) << "now the empty manual host decides";
    find<QLineEdit>("receiverHost")->setText("  10.0.0.2 ");
    action()->click();
    // The connection request goes through the queue, so the coordinator's hosts are read after it
    // has been drained.
    queue.drain();
    // A typed host comes with no advertised paths, so it stands alone in the list, unlike the
    // three hosts of a receiver with several paths.
    EXPECT_EQ(coordinator->desiredHosts(), std::vector<std::string>{"10.0.0.2"}) << "no alternates";
}

// A receiver with three paths, whose own host is its Thunderbolt address.
TEST_F(ReceiverListTest, ChoosingAPathConnectsThereWithTheOtherAddressesAsAlternates) {
    const std::string a = "169.254.3.4", b = "10.0.0.5", c = "192.168.1.9";
    open();
    // The first path option is the receiver's own address a, so that path is the default; b and c
    // follow in the order they are advertised.
    announce("Studio", a,
             TxtRecord{{"preferredHost", a},
                       {"pathOptions", "thunderboltBridge=" + a + ",wiredEthernet=" + b + ",wifi=" + c}});
    ReceiverOptionRow* studio = row("Studio");
    ASSERT_NE(studio, nullptr);
    EXPECT_EQ(studio->findChild<QLabel*>("pathSummary")->text(),
              "Default: Thunderbolt  Also available: Ethernet, Wi-Fi");
    auto* menu = studio->findChild<QToolButton*>("pathMenu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->text(), "Thunderbolt");
    // Asserted, since the entries are then addressed by index: 0 Thunderbolt, 1 Ethernet, 2 Wi-Fi.
    ASSERT_EQ(menu->menu()->actions().size(), 3);
    EXPECT_TRUE(menu->menu()->actions()[0]->isChecked());
    // Before a path is picked, the target is the default path's address with the port that
    // announce() resolved.
    EXPECT_EQ(window->resolvedConnectionTarget(), (std::pair<std::string, std::uint16_t>{a, 50999}));

    // Triggering the action takes the same way as picking the entry in the opened menu, without
    // having to show the menu.
    menu->menu()->actions()[1]->trigger(); // Ethernet
    EXPECT_EQ(menu->text(), "Ethernet");
    EXPECT_TRUE(menu->menu()->actions()[1]->isChecked());
    EXPECT_FALSE(menu->menu()->actions()[0]->isChecked());
    // A path is identified by its address, so the chosen ID is b itself.
    EXPECT_EQ(window->selectedPathID(studio->receiver()), b);

    action()->click();
    queue.drain();
    // The chosen address moves to the front and the others keep their advertised order: from a, b,
    // c with b chosen comes b, a, c.
    EXPECT_EQ(coordinator->desiredHosts(), (std::vector<std::string>{b, a, c}));
    // The address connected to is what gets stored as the last host, not the receiver's name.
    EXPECT_EQ(SettingsStore(dir.filePath("Pravex.ini")).load().lastReceiverHost, b);

    // A new list that still offers the chosen path keeps it.
    announce("Other", "192.168.1.20");
    // The arrival of another receiver updates the list. The choice of path survives this because
    // Studio still offers b, and the row is looked up afresh to see what it shows now.
    EXPECT_EQ(window->selectedPathID(row("Studio")->receiver()), b);
    EXPECT_EQ(row("Studio")->findChild<QToolButton*>("pathMenu")->text(), "Ethernet");
}

TEST_F(ReceiverListTest, RowTextsBadgesAndPictures) {
    open();
    // The service is called "Desk" while its TXT record has another display name, with blanks
    // around it. The row shows the service name as its title and the trimmed record name as the
    // descriptor below.
    announce("Desk", "169.254.8.8",
             TxtRecord{{"displayName", " Studio Display "},
                       {"deviceFamily", "macbookPro"},
                       {"preferredHost", "169.254.8.8"}});
    announce("Lounge", "192.168.1.40");
    ReceiverOptionRow* desk = row("Desk");
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(desk->findChild<QLabel*>("displayName")->text(), "Desk");
    EXPECT_EQ(desk->findChild<QLabel*>("displayDescriptor")->text(), "Studio Display");
    EXPECT_EQ(desk->findChild<QLabel*>("endpointSummary")->text(), "169.254.8.8:50999");
    EXPECT_NE(desk->findChild<QLabel*>("wiredBadge"), nullptr);
    EXPECT_EQ(desk->findChild<QToolButton*>("pathMenu"), nullptr) << "a single path has no menu";
    EXPECT_EQ(desk->findChild<ReceiverThumbnailView*>()->kind(), DiscoveredReceiverVisualKind::macbookPro);

    ReceiverOptionRow* lounge = row("Lounge");
    ASSERT_NE(lounge, nullptr);
    // Lounge advertises no TXT record. The parts it has no content for are not created at all, so
    // looking them up gives null.
    EXPECT_EQ(lounge->findChild<QLabel*>("wiredBadge"), nullptr);
    EXPECT_EQ(lounge->findChild<QLabel*>("displayDescriptor"), nullptr);
}

// A peer on the network names itself: its names are shown as the text they
// are, never read as markup.
TEST_F(ReceiverListTest, NamesFromTheNetworkAreShownLiterally) {
    open();
    // Both names carry tags: the service name and the display name from the TXT record reach
    // different labels, and each has to show them as they are.
    announce("<b>Wired</b>", "169.254.8.8",
             TxtRecord{{"displayName", "<i>Desk</i><img src='x'>"}, {"preferredHost", "169.254.8.8"}});
    ReceiverOptionRow* wired = row("<b>Wired</b>");
    ASSERT_NE(wired, nullptr);
    for (const char* name : {"displayName", "displayDescriptor", "endpointSummary", "pathSummary"}) {
        SCOPED_TRACE(name);
        auto* label = wired->findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr);
        // A QLabel left at its default guesses the format from the text and would treat these
        // names as rich text. The format must be set explicitly on each label that can show text
        // from the network.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(wired->findChild<QLabel*>("displayName")->text(), "<b>Wired</b>");
    EXPECT_EQ(wired->findChild<QLabel*>("displayDescriptor")->text(), "<i>Desk</i><img src='x'>");

    // Drawn as plain text, the name is as wide as its characters, tags and all.
    auto* name = wired->findChild<QLabel*>("displayName");
    // Read as markup, the label would need room for the five letters of "Wired"; as plain text it
    // needs room for twelve characters.
    EXPECT_GE(name->sizeHint().width(), name->fontMetrics().horizontalAdvance("<b>Wired</b>"));
}

// These functions turn a receiver into text without any widget, so the test needs no application.
// It starts with no path, then one, then three.
TEST(ReceiverRowTexts, PathSummaryAndMenuLabel) {
    DiscoveredReceiver r;
    r.host = "h";
    EXPECT_EQ(pathSummaryText(r), "Default: Unknown");
    // With no path options there is no label to fall back to, so the general word is used, even
    // though "h" is the receiver's host.
    EXPECT_EQ(selectedPathLabel(r, "h"), "Path");
    r.pathOptions = {{"x", Kind::bridge}};
    // A single path is the default and nothing else, so the "Also available" part is left out.
    EXPECT_EQ(pathSummaryText(r), "Default: Bridge");
    r.pathOptions = {{"x", Kind::wiredEthernet}, {"y", Kind::other}, {"z", Kind::wifi}};
    // The first option becomes the default and the rest are listed in their given order.
    EXPECT_EQ(pathSummaryText(r), "Default: Ethernet  Also available: Other, Wi-Fi");
    EXPECT_EQ(selectedPathLabel(r, "z"), "Wi-Fi");
    // "gone" matches none of x, y and z, so the label is that of x, the first.
    EXPECT_EQ(selectedPathLabel(r, "gone"), "Ethernet") << "an unknown choice falls back to the first path";
}

// Every device kind draws something inside its frame, and not the same
// picture for the all-in-one, the laptop and the display.
TEST(ReceiverThumbnail, DrawsEachKind) {
    testing::testApplication();
    // Draws one kind at the view's own size on a transparent image. The untouched pixels are then
    // equal in all pictures, so a difference between two images comes from what was drawn.
    auto draw = [](DiscoveredReceiverVisualKind kind) {
        ReceiverThumbnailView view(kind);
        QImage image(view.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        view.render(&image);
        return image;
    };
    using V = DiscoveredReceiverVisualKind;
    const QImage imac = draw(V::imac), laptop = draw(V::macbookAir), display = draw(V::display);
    EXPECT_NE(imac, laptop);
    EXPECT_NE(laptop, display);
    EXPECT_NE(imac, display);
    // Some kinds share a picture: both laptops look alike, and macMini is drawn as the plain
    // display, while studioDisplay has a picture that differs from it. A new drawing for one of
    // them has to be reflected here.
    EXPECT_EQ(draw(V::macbookPro), laptop);
    EXPECT_EQ(draw(V::macMini), display);
    EXPECT_NE(draw(V::studioDisplay), display);
}

} // namespace
} // namespace pravex
