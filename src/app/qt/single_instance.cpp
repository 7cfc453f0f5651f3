/*
 * Lets a second launch hand over to the first through a local socket. raiseRunningInstance must
 * come first and listen only after it returned false, because listen removes whatever socket is at
 * the path. With an empty path both return false.
 */
#include "app/qt/single_instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include "base/log.hpp"

namespace pravex {

namespace {

void reportNoSingleInstance(const QString& why) {
    log::line("[Sender] Single instance unavailable: " + why.toStdString() +
              "; starting Pravex again will run a second instance");
}

} // namespace

QString SingleInstance::runtimeFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

QString SingleInstance::socketPath(const QString& runtimeFolder, const QString& settingsFile) {
    if (runtimeFolder.isEmpty()) return {};
    // The absolute path makes relative spellings of one file agree, and 16 hex digits keep the
    // socket's path short.
    const QByteArray digest =
        QCryptographicHash::hash(QFileInfo(settingsFile).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
    return QDir(runtimeFolder).filePath("pravex-" + QString::fromLatin1(digest.toHex().left(16)) + ".socket");
}

SingleInstance::SingleInstance(QString socketPath) : path_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::raiseRunningInstance() {
    if (path_.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(500)) return false;
    socket.write("raise\n");
    // Blocks until the bytes are out, as no event loop is needed to send them; the result does not
    // change the answer.
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(std::function<void()> onRaise) {
    if (path_.isEmpty()) {
        reportNoSingleInstance("no runtime folder (XDG_RUNTIME_DIR)");
        return false;
    }
    onRaise_ = std::move(onRaise);
    server_ = std::make_unique<QLocalServer>();
    // Takes effect only if set before listen.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // No running instance answered, so a socket there is a crashed run's.
    QLocalServer::removeServer(path_);
    if (!server_->listen(path_)) {
        reportNoSingleInstance("cannot listen on " + path_ + " (" + server_->errorString() + ")");
        server_.reset();
        return false;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // The connection itself is the request; the text sent is not read.
            if (onRaise_) onRaise_();
        }
    });
    return true;
}

} // namespace pravex
