/*
 * Builds a set of keys and certificates by running openssl from the constructor, one blocking step
 * after another, and stops at the first failure. The CA comes first because MakeSigned signs with
 * its key. A failing step leaves its reason in m_error, and an empty m_error is what marks the
 * object as valid. The accessors only put together paths from the same base names the constructor
 * used, so check IsValid() before using them. The files live in m_dir and go with it, so this
 * object must outlive whatever still reads them.
 */
#include "support/TestCertificates.h"

#include "support/TestProxy.h"

#include <QFile>
#include <QProcess>

namespace Norvex::Testing {

namespace {

// Shared by each openssl call that makes a key. "-nodes" leaves the key unencrypted, so openssl
// does not stop to ask for a passphrase. The list is filled during static initialization, so a
// global TestCertificates in another source file could find it still empty.
const QStringList EcKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                           QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

// Replaces an existing file; a short write counts as failure.
bool WriteFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace

TestCertificates::TestCertificates()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    const QString ca = m_dir.filePath(QStringLiteral("ca"));
    // "-x509" makes "req" write a self-signed certificate instead of a signing request. CA:TRUE
    // and keyCertSign are what let a verifier accept it as the issuer of the others.
    if (!Run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + EcKey
             + QStringList{QStringLiteral("-keyout"), ca + QStringLiteral(".key"), QStringLiteral("-out"),
                           ca + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=Norvex Test CA"), QStringLiteral("-addext"),
                           QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                           QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}))
        return;
    // Both come from the same CA and differ in their names, so a client that trusts the CA has
    // only the host name to object to in "wrong-name".
    if (!MakeSigned(QStringLiteral("server"),
                    QStringLiteral("IP:127.0.0.1,DNS:localhost,DNS:") + QLatin1String(TestProxy::OnlyViaProxyHost))
        || !MakeSigned(QStringLiteral("wrong-name"), QStringLiteral("DNS:wrong-host.invalid")))
        return;
    const QString self = m_dir.filePath(QStringLiteral("self-signed"));
    // Here the names do fit, so a client that trusts only the CA refuses it for its issuer, not
    // for its host name.
    if (!Run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + EcKey
             + QStringList{QStringLiteral("-keyout"), self + QStringLiteral(".key"), QStringLiteral("-out"),
                           self + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                           QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")}))
        return;
    // Shaped like PEM but with a label that is not a certificate's, so a reader can open the file
    // and still finds no certificate in it.
    if (!WriteFile(NotABundle(), "-----BEGIN NOTHING-----\nbm90aGluZw==\n-----END NOTHING-----\n"))
        m_error = QStringLiteral("cannot write ") + NotABundle();
}

// Runs openssl and waits up to 60 seconds. On failure m_error gets the subcommand, the process
// error and the program's own output.
bool TestCertificates::Run(const QStringList& arguments)
{
    QProcess openssl;
    // Standard error is merged in, so readAll() below also returns openssl's messages.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // A missing program also ends up here, since waitForFinished() is false when nothing started.
    // The exit code counts only after a normal exit, hence the order.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(arguments.value(0), openssl.errorString(), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

// Makes name.key and name.csr first, then has the CA sign the request into name.pem. `name` is
// both the file base and the common name; `altNames` uses openssl's syntax, such as
// "DNS:localhost".
bool TestCertificates::MakeSigned(const QString& name, const QString& altNames)
{
    const QString base = m_dir.filePath(name);
    const QString extensions = base + QStringLiteral(".ext");
    // The names go into a file for the signing step, because "x509 -req" does not take extensions
    // over from the request by default.
    if (!WriteFile(extensions, "subjectAltName=" + altNames.toLatin1()
                                   + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")) {
        m_error = QStringLiteral("cannot write ") + extensions;
        return false;
    }
    const QString ca = m_dir.filePath(QStringLiteral("ca"));
    // The && keeps signing from running without a request. "-CAcreateserial" creates the CA's
    // serial number file if it does not exist yet, so the first signing needs no preparation.
    return Run(QStringList{QStringLiteral("req")} + EcKey
               + QStringList{QStringLiteral("-keyout"), base + QStringLiteral(".key"), QStringLiteral("-out"),
                             base + QStringLiteral(".csr"), QStringLiteral("-subj"), QStringLiteral("/CN=") + name})
        && Run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), base + QStringLiteral(".csr"),
                QStringLiteral("-CA"), ca + QStringLiteral(".pem"), QStringLiteral("-CAkey"), ca + QStringLiteral(".key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), base + QStringLiteral(".pem"),
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), extensions});
}

QString TestCertificates::CaBundle() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

TestCertificates::Identity TestCertificates::Server() const
{
    return {m_dir.filePath(QStringLiteral("server.pem")), m_dir.filePath(QStringLiteral("server.key"))};
}

TestCertificates::Identity TestCertificates::WrongName() const
{
    return {m_dir.filePath(QStringLiteral("wrong-name.pem")), m_dir.filePath(QStringLiteral("wrong-name.key"))};
}

TestCertificates::Identity TestCertificates::SelfSigned() const
{
    return {m_dir.filePath(QStringLiteral("self-signed.pem")), m_dir.filePath(QStringLiteral("self-signed.key"))};
}

QString TestCertificates::NotABundle() const
{
    return m_dir.filePath(QStringLiteral("not-a-bundle.pem"));
}

} // namespace Norvex::Testing
