/*
 * Load reads the certificate and key once, and incomingConnection gives both to each accepted
 * socket, so Load must succeed before a client connects.
 */
#include "support/TlsTcpServer.h"

#include <QFile>
#include <QSslSocket>

namespace Norvex::Testing {

namespace {

// A file that cannot be opened gives an empty array, which parses to a null certificate or key and
// so makes Load return false.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TlsTcpServer::TlsTcpServer(QObject* parent)
    : QTcpServer(parent)
{
}

bool TlsTcpServer::Load(const QString& certificateFile, const QString& keyFile)
{
    m_certificate = QSslCertificate(ReadAll(certificateFile), QSsl::Pem);
    const QByteArray key = ReadAll(keyFile);
    m_key = QSslKey(key, QSsl::Ec, QSsl::Pem);
    // Parsing needs the algorithm named beforehand: an RSA key read as EC comes out null.
    if (m_key.isNull())
        m_key = QSslKey(key, QSsl::Rsa, QSsl::Pem);
    return !m_certificate.isNull() && !m_key.isNull();
}

void TlsTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    addPendingConnection(socket);
    socket->startServerEncryption();
}

} // namespace Norvex::Testing
