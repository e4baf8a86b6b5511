#pragma once

#include <QString>
#include <QTemporaryDir>

namespace Norvex::Testing {

// Throw-away TLS material, made with the openssl command in a temporary folder when a test
// asks for it: a CA, and server certificates for 127.0.0.1 and localhost signed by it, one for
// another host name signed by it, and one that signs itself. EC keys, so making them is quick.
class TestCertificates
{
public:
    struct Identity
    {
        QString certificate; // PEM file
        QString key;         // PEM file, unencrypted
    };

    TestCertificates();

    // False when the openssl command is missing or failed; Error() says why.
    bool IsValid() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    QString CaBundle() const;   // the CA's certificate
    // Signed by the CA, names 127.0.0.1, localhost and TestProxy::OnlyViaProxyHost.
    Identity Server() const;
    Identity WrongName() const; // signed by the CA, names only wrong-host.invalid
    Identity SelfSigned() const; // names 127.0.0.1 and localhost, signed by itself
    // A PEM file with no certificate in it.
    QString NotABundle() const;

private:
    bool Run(const QStringList& arguments);
    bool MakeSigned(const QString& name, const QString& altNames);

    QTemporaryDir m_dir;
    QString m_error;
};

} // namespace Norvex::Testing
