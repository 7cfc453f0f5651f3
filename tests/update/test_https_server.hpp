#pragma once
// An HTTPS server on loopback for the update tests, with a certificate
// authority, a server certificate (for 127.0.0.1 and localhost) and an
// Ed25519 signing key that the test makes with openssl in a temporary
// folder. Each path answers with a fixed response; every request's path is
// recorded. Runs on the test thread's Qt event loop.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>

#include "update/feed.hpp"

namespace pravex::update::test {

// Made once per test program: openssl is slow enough to share them.
struct TestPki {
    QTemporaryDir dir;
    QSslCertificate authority;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    PublicKey signingPublicKey{};
    bool ok = false;

    static const TestPki& shared();
    // Signs data with the Ed25519 key through openssl.
    std::array<std::uint8_t, 64> sign(const QByteArray& data) const;
};

struct Response {
    std::string status = "200 OK";
    std::vector<std::string> headers;
    QByteArray body;
    // Sent as Content-Length; the body's size when absent. Less body than
    // this and the connection closes early.
    std::optional<std::size_t> declaredLength;
    // Sends only this many bytes of the body at first, and the rest once
    // release() answers true (asked every few milliseconds, for at most ten
    // seconds, after which the rest goes anyway).
    std::optional<std::size_t> holdAfter;
    std::function<bool()> release;
};

class TestHttpsServer {
public:
    explicit TestHttpsServer(const TestPki& pki);
    quint16 port() const { return server_.serverPort(); }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    void route(const std::string& path, Response response) { routes_[path] = std::move(response); }
    const std::vector<std::string>& requests() const { return requests_; }

private:
    QSslServer server_;
    std::map<std::string, Response> routes_;
    std::vector<std::string> requests_;
};

} // namespace pravex::update::test
