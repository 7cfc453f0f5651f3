/*
 * Makes throwaway certificates and an Ed25519 key by running openssl, and answers HTTPS requests
 * on loopback with prepared responses. TestPki::shared() comes first, and its ok flag has to be
 * checked before a server is built from it. Routes are looked up when a request arrives, so a test
 * can add or replace them while the server runs. The sockets and the timer work through callbacks,
 * so nothing is answered unless the thread's Qt event loop turns.
 */
#include "test_https_server.hpp"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace pravex::update::test {
namespace {

// Blocks until openssl ends, for at most 60 seconds. A program that cannot start, a timeout, a
// crash and a non-zero exit code all give false.
bool openssl(const QString& dir, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    // Error output joins the normal output, so the warning below shows openssl's own explanation.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), p.readAll().constData());
        return false;
    }
    return true;
}

// An unreadable file gives an empty array. Callers notice it by a null certificate or key, or by a
// wrong size.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The static is filled on the first call and shared from then on. Each early return hands out an
// object whose ok is still false.
const TestPki& TestPki::shared() {
    static TestPki* pki = [] {
        auto* p = new TestPki;
        const QString d = p->dir.path();
        QFile ext(p->dir.filePath("server.ext"));
        if (!ext.open(QIODevice::WriteOnly)) return p;
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
        ext.close();
        // The chain stops at the first failure, and its order matters: the authority must exist
        // before it signs the server's request, and sign.key before its public half is written
        // out.
        bool ok = openssl(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Update Test Authority",
                              "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                              "keyUsage=critical,keyCertSign,cRLSign"}) &&
                  openssl(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                              "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) &&
                  openssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                              "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext"}) &&
                  openssl(d, {"genpkey", "-algorithm", "ed25519", "-out", "sign.key"}) &&
                  openssl(d, {"pkey", "-in", "sign.key", "-pubout", "-outform", "DER", "-out", "sign.pub"});
        if (!ok) return p;
        p->authority = QSslCertificate(readAll(p->dir.filePath("ca.crt")));
        p->serverCertificate = QSslCertificate(readAll(p->dir.filePath("server.crt")));
        p->serverKey = QSslKey(readAll(p->dir.filePath("server.key")), QSsl::Ec);
        QByteArray der = readAll(p->dir.filePath("sign.pub"));
        // A DER SubjectPublicKeyInfo of Ed25519 ends with the 32 key bytes.
        if (der.size() != 44) return p;
        // Of the 44 bytes the first 12 are the fixed prefix, so bytes 12 to 43 are copied.
        std::copy(der.end() - 32, der.end(), p->signingPublicKey.begin());
        p->ok = !p->authority.isNull() && !p->serverCertificate.isNull() && !p->serverKey.isNull();
        return p;
    }();
    return *pki;
}

// A failure gives 64 zero bytes instead of an error. Each call overwrites the same two files in
// the shared folder, so calls must not overlap.
std::array<std::uint8_t, 64> TestPki::sign(const QByteArray& data) const {
    std::array<std::uint8_t, 64> sig{};
    QFile in(dir.filePath("message"));
    if (!in.open(QIODevice::WriteOnly | QIODevice::Truncate)) return sig;
    in.write(data);
    in.close();
    if (!openssl(dir.path(),
                 {"pkeyutl", "-sign", "-inkey", "sign.key", "-rawin", "-in", "message", "-out", "message.sig"}))
        return sig;
    QByteArray out = readAll(dir.filePath("message.sig"));
    if (out.size() == 64) std::copy(out.begin(), out.end(), sig.begin());
    return sig;
}

TestHttpsServer::TestHttpsServer(const TestPki& pki) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(pki.serverCertificate);
    config.setPrivateKey(pki.serverKey);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(config);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] {
        // One signal may stand for several waiting connections, so all of them are taken.
        while (server_.hasPendingConnections()) {
            auto* socket = static_cast<QSslSocket*>(server_.nextPendingConnection());
            // A request may arrive in pieces. The handler's copy of this pointer keeps what has
            // come so far between calls.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                // "GET /feed.json HTTP/1.1" splits into three parts, and the second is the path.
                QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
                buffer->clear();
                std::string path = requestLine.size() >= 2 ? requestLine[1].toStdString() : "";
                requests_.push_back(path);
                auto it = routes_.find(path);
                Response r = it != routes_.end() ? it->second : Response{"404 Not Found", {}, "missing", {}, {}, {}};
                QByteArray head = "HTTP/1.1 " + QByteArray::fromStdString(r.status) + "\r\n";
                // A declared length above the body's size makes the client see the connection
                // close too early.
                head += "Content-Length: " + QByteArray::number(qulonglong(r.declaredLength.value_or(r.body.size()))) +
                        "\r\n";
                for (const auto& h : r.headers)
                    head += QByteArray::fromStdString(h) + "\r\n";
                head += "Connection: close\r\n\r\n";
                if (!r.holdAfter || *r.holdAfter >= static_cast<std::size_t>(r.body.size())) {
                    socket->write(head + r.body);
                    socket->disconnectFromHost();
                    return;
                }
                const auto held = static_cast<qsizetype>(*r.holdAfter);
                socket->write(head + r.body.left(held));
                // The timer belongs to the socket, so a client that leaves early takes the polling
                // with it.
                auto* poll = new QTimer(socket);
                auto polls = std::make_shared<int>(0);
                QObject::connect(poll, &QTimer::timeout, socket, [socket, poll, polls, r, held] {
                    // At 10 ms a poll, the 1000th comes after about ten seconds and sends the rest
                    // regardless. A response with holdAfter but no release function waits that
                    // long too.
                    if ((!r.release || !r.release()) && ++*polls < 1000) return;
                    poll->stop();
                    socket->write(r.body.mid(held));
                    socket->disconnectFromHost();
                });
                poll->start(10);
            });
            QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            // Data that came before the handler was connected would raise no further signal, so
            // the handler is started by hand.
            if (socket->bytesAvailable() > 0) Q_EMIT socket->readyRead();
        }
    });
    server_.listen(QHostAddress::LocalHost, 0);
}

std::string TestHttpsServer::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port()) + path;
}

} // namespace pravex::update::test
