// Screenshots of the main window idle, streaming and failed, at 1× and 2×,
// as PNG files. `app_screenshots DIR` writes them into DIR; run by ctest
// without a directory, it writes them to a temporary one and checks them.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTemporaryDir>

#include "app/qt/sender_main_window.hpp"
#include "app/qt_test_application.hpp"
#include "session/coordinator_fixture.hpp"

namespace pravex {
namespace {

QString& outputDirectory() {
    static QString directory;
    return directory;
}

class MainWindowScreenshots : public testing::CoordinatorTest {
protected:
    void SetUp() override {
        testing::testApplication();
        CoordinatorTest::SetUp();
        if (outputDirectory().isEmpty()) {
            scratch = std::make_unique<QTemporaryDir>();
            directory = scratch->path();
        } else {
            directory = outputDirectory();
            QDir().mkpath(directory);
        }
        store = std::make_unique<SettingsStore>(settingsDir.filePath("Pravex.ini"));
        window = std::make_unique<SenderMainWindow>(coordinator, *store);
        window->resize(900, 720);
        window->show();
        queue.drain();
        window->findChild<QLineEdit*>("receiverHost")->setText("10.0.0.2");
    }
    void TearDown() override {
        window.reset();
        CoordinatorTest::TearDown();
    }

    // Writes name@1x.png and name@2x.png; returns the two pictures.
    std::pair<QImage, QImage> shoot(const QString& name) {
        // Let the layouts follow the last changes before drawing.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::pair<QImage, QImage> images;
        for (int scale : {1, 2}) {
            QImage image(window->size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(window->palette().window().color());
            window->render(&image);
            const QString path = QDir(directory).filePath(QString("main-window-%1@%2x.png").arg(name).arg(scale));
            EXPECT_TRUE(image.save(path)) << path.toStdString();
            (scale == 1 ? images.first : images.second) = image;
        }
        return images;
    }

    void expectSaved(const QString& name) {
        auto [one, two] = shoot(name);
        EXPECT_EQ(two.size(), one.size() * 2);
        for (int scale : {1, 2}) {
            QImage read(QDir(directory).filePath(QString("main-window-%1@%2x.png").arg(name).arg(scale)));
            EXPECT_EQ(read.size(), window->size() * scale);
        }
    }

    std::unique_ptr<QTemporaryDir> scratch;
    QTemporaryDir settingsDir;
    QString directory;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<SenderMainWindow> window;
};

TEST_F(MainWindowScreenshots, Idle) { expectSaved("idle"); }

TEST_F(MainWindowScreenshots, Streaming) {
    window->connectToReceiver();
    queue.drain();
    transportReady(true);
    ack(true, metrics(1512, 982, 2));
    queue.advance(std::chrono::milliseconds(600));
    ASSERT_EQ(coordinator->state().kind, SessionState::Kind::running);
    expectSaved("streaming");
}

TEST_F(MainWindowScreenshots, Failed) {
    window->connectToReceiver();
    queue.drain();
    transportReady(true);
    receive(NetworkProtocol::MessageType::helloAck, HelloAckPayload{}, 1);
    ASSERT_EQ(coordinator->state().kind, SessionState::Kind::failed);
    expectSaved("failed");
}

} // namespace
} // namespace pravex

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) pravex::outputDirectory() = QString::fromLocal8Bit(argv[1]);
    return RUN_ALL_TESTS();
}
