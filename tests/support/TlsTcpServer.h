#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

namespace Norvex::Testing {

// A TCP server whose connections speak TLS as servers: each accepted socket is a QSslSocket
// that starts its server handshake with the given certificate and key at once.
class TlsTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit TlsTcpServer(QObject* parent = nullptr);

    // Reads a PEM certificate and its unencrypted PEM key (EC or RSA); false when unreadable.
    bool Load(const QString& certificateFile, const QString& keyFile);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
};

} // namespace Norvex::Testing
