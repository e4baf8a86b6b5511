/*
 * Runs HttpPackageClient against real loopback servers and checks what it sends, how it judges the
 * answers and when it keeps, drops or replaces a connection. ScriptedServer plays back raw bytes
 * and records requests and connections; FakeHttpServer serves the cases with silence, stray bytes
 * or endless bodies. Post hands a request to the client, and Results collects what the callbacks
 * deliver. All of it depends on the event loop, so a test posts, waits with WaitUntil for the
 * result to arrive and only then looks at the counters.
 */
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient_p.h"
#include "support/FakeHttpServer.h"

#include <QHostAddress>
#include <QSslError>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Tracking::HttpPackageClient;

// A server that answers every request with the next scripted bytes (the last one for all
// later requests), counts connections, closes a connection after an answer that says so, and
// can drop a connection when a second request comes on it, unanswered, as a server does when
// it gives up an idle kept connection just as the client reuses it.
class ScriptedServer : public QObject
{
public:
    // Port 0 lets the system choose a free port, which Url reads back. The list must hold at least
    // one answer, because the last one serves as the fallback.
    explicit ScriptedServer(QList<QByteArray> answers, bool dropSecondRequest = false)
        : m_answers(std::move(answers))
        , m_dropSecondRequest(dropSecondRequest)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // emptied each time.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadable(socket); });
            }
        });
    }

    QUrl Url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/index.php?key=k").arg(m_server.serverPort())); }

    int connections = 0;
    QList<QByteArray> requests;

private:
    void OnReadable(QTcpSocket* socket)
    {
        // A read may bring part of a request or more than one, so the bytes are gathered per
        // socket until a request is complete.
        QByteArray& pending = m_pending[socket];
        pending += socket->readAll();
        for (;;) {
            const int end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The lowered copy serves the search for the length alone; the request is recorded
            // with its bytes unchanged, since tests compare it literally.
            const QByteArray head = pending.left(end).toLower();
            const int at = head.indexOf("content-length:");
            const int length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
            // The 4 is the blank line behind the headers. Until the whole body is there, nothing
            // is recorded or answered.
            if (pending.size() < end + 4 + length)
                return;
            requests << pending.left(end + 4 + length);
            pending.remove(0, end + 4 + length);
            // Requests are counted per socket, and the second one on a socket is recorded before
            // the connection is aborted without an answer. Clearing the flag limits this to one
            // drop, so the repeated request is answered normally.
            if (m_dropSecondRequest && ++m_served[socket] == 2) {
                m_dropSecondRequest = false;
                socket->abort();
                return;
            }
            // The index runs over the requests of all connections, and a dropped request uses up
            // its place too. With a single answer, any index past 0 falls back to that same one.
            const QByteArray answer = m_answers.value(requests.size() - 1, m_answers.last());
            socket->write(answer);
            if (answer.startsWith("HTTP/1.0") || answer.contains("Connection: close")) {
                // disconnectFromHost sends what is still buffered before it closes, whereas abort
                // would discard the answer just written.
                socket->disconnectFromHost();
                return;
            }
        }
    }

    QTcpServer m_server;
    QList<QByteArray> m_answers;
    bool m_dropSecondRequest;
    QMap<QTcpSocket*, QByteArray> m_pending;
    QMap<QTcpSocket*, int> m_served;
};

// Neither HTTP/1.0 nor a Connection: close, so ScriptedServer leaves the connection open after it.
const QByteArray Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The callback captures this object's address, so the object must stay in place for as long as a
// callback may still run.
struct Results
{
    HttpPackageClient::Done Callback()
    {
        return [this](const HttpPackageClient::Answer& answer) {
            // Only 2xx counts as delivered: a redirect gives false just as a server error does.
            outcomes << (answer.status >= 200 && answer.status < 300);
            answers << answer;
        };
    }
    QList<bool> outcomes;
    QList<HttpPackageClient::Answer> answers;
};

// Posts on `client` to the path and query of `url`, keeping none of the answer's body.
void Post(HttpPackageClient& client, const QUrl& url, const QByteArray& body, Results& results,
          int timeoutMs = 15000, int keepBodyBytes = 0)
{
    client.Post(HttpPackageClient::Target(url), body, "text/xml;charset=utf-8", timeoutMs, keepBodyBytes,
                results.Callback());
}

TEST(HttpPackageClient, SendsEachRequestWholeAndKeepsTheConnection)
{
    ScriptedServer server({Ok});
    HttpPackageClient client(server.Url());
    Results results;
    for (int i = 0; i < 3; ++i) {
        Post(client, server.Url(), "<b>" + QByteArray::number(i) + "</b>", results);
        // Waiting for each result before the next post leaves the connection idle again, so that
        // one connection can carry all three.
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == i + 1; }, 10000));
    }
    EXPECT_EQ(results.outcomes, (QList<bool>{true, true, true}));
    EXPECT_EQ(server.connections, 1);
    ASSERT_EQ(server.requests.size(), 3);
    // The literal fixes the order and spelling of the headers. The length is 8 because <b>1</b>
    // has 3 + 1 + 4 bytes.
    EXPECT_EQ(server.requests.at(1), QByteArray("POST /index.php?key=k HTTP/1.1\r\nHost: 127.0.0.1:")
                                         + QByteArray::number(server.Url().port())
                                         + "\r\nContent-Type: text/xml;charset=utf-8\r\nContent-Length: 8\r\n"
                                           "Connection: keep-alive\r\n\r\n<b>1</b>");
}

TEST(HttpPackageClient, LargeBodiesArriveWholeBehindTheirHeaders)
{
    // Past the size at which headers and body are no longer joined into one buffer.
    ScriptedServer server({Ok});
    HttpPackageClient client(server.Url());
    Results results;
    // 3145735 bytes, with different first and last bytes so that a lost or shifted end shows in
    // the comparison.
    QByteArray large(3 * 1024 * 1024 + 7, 'd');
    large.front() = '<';
    large.back() = '>';
    // The small body between the two large ones makes the client change its way of sending twice
    // on one connection. Nothing of an earlier request may leak into the third, which must equal
    // the first byte for byte.
    const QList<QByteArray> bodies = {large, QByteArray("<small/>"), large};
    for (int i = 0; i < bodies.size(); ++i) {
        Post(client, server.Url(), bodies.at(i), results);
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.answers.size() == i + 1; }, 10000));
    }
    ASSERT_EQ(results.outcomes, (QList<bool>{true, true, true}));
    EXPECT_EQ(server.connections, 1);
    const QByteArray target = HttpPackageClient::Target(server.Url());
    EXPECT_EQ(server.requests.at(0), client.RequestBytes(target, large, "text/xml;charset=utf-8"));
    EXPECT_EQ(server.requests.at(2), server.requests.at(0));
}

TEST(HttpPackageClient, AnswerFramings)
{
    // The body is not kept in these cases, yet it must be read to its end before the connection
    // can serve the second post. An error status alone does not cost the connection: "server
    // error" stays at 1, while "garbage" needs 2 because its end cannot be relied on.
    const struct
    {
        const char* name;
        QByteArray answer;
        bool delivered;
        int connectionsForTwo; // a connection that cannot be kept is made anew
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\nstor\r\n2\r\ned\r\n0\r\nT: v\r\n\r\n", true, 1},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", true, 1},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, 1},
        {"closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 2},
        {"body until close", "HTTP/1.0 200 OK\r\n\r\nstored", true, 2},
        {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail", false, 1},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, 1},
        {"garbage", "\x01\x02 nonsense\r\n\r\n", false, 2},
    };
    for (const auto& c : cases) {
        // A fresh server and client for each case, so that the counts start at zero.
        ScriptedServer server({c.answer});
        HttpPackageClient client(server.Url());
        Results results;
        for (int i = 0; i < 2; ++i) {
            Post(client, server.Url(), "<p/>", results);
            ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == i + 1; }, 10000))
                << c.name;
        }
        EXPECT_EQ(results.outcomes, (QList<bool>{c.delivered, c.delivered})) << c.name;
        // Two posts must give exactly two requests: an answer that was received, however bad, does
        // not cause the package to be sent again.
        EXPECT_EQ(server.requests.size(), 2) << c.name;
        EXPECT_EQ(server.connections, c.connectionsForTwo) << c.name;
    }
}

TEST(HttpPackageClient, APackageOnAConnectionTheServerDroppedGoesOnceMoreOnANewOne)
{
    ScriptedServer server({Ok}, true);
    HttpPackageClient client(server.Url());
    Results results;
    Post(client, server.Url(), "<a/>", results);
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == 1; }, 10000));
    Post(client, server.Url(), "<b/>", results);
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == 2; }, 10000));
    EXPECT_EQ(results.outcomes, (QList<bool>{true, true}));
    // Two posts make three requests: <a/>, the <b/> that was dropped and its repetition. The
    // callback for <b/> must still come just once, with the result of the repetition.
    ASSERT_EQ(server.requests.size(), 3);
    EXPECT_TRUE(server.requests.at(1).endsWith("<b/>"));
    EXPECT_EQ(server.requests.at(2), server.requests.at(1));
    EXPECT_EQ(server.connections, 2);
}

TEST(HttpPackageClient, DestroyedWithPackagesInFlightCallsNothing)
{
    FakeHttpServer server;
    server.SetDefaultAnswer(FakeHttpServer::Answer::NeverAnswer());
    // Declared outside the block so that it outlives the client; a callback that came late would
    // then be recorded instead of writing to a dead object.
    Results results;
    {
        const QUrl url(QStringLiteral("http://%1/index.php").arg(server.HostAndPort()));
        HttpPackageClient client(url);
        Post(client, url, "<a/>", results);
        Post(client, url, "<b/>", results);
        // Both requests have to be at the server before the block ends, or the client would be
        // destroyed with packages that were never under way.
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return server.Requests().size() == 2; }, 10000));
    }
    bool later = false;
    // Keeps the event loop running for another 100 ms, so that a callback still queued after the
    // destruction has time to show itself.
    QTimer::singleShot(100, [&later] { later = true; });
    FakeHttpServer::WaitUntil([&later] { return later; }, 5000);
    EXPECT_TRUE(results.outcomes.isEmpty());
}

TEST(HttpPackageClient, HandlesBothSchemes)
{
    EXPECT_TRUE(HttpPackageClient::Handles(QUrl(QStringLiteral("http://127.0.0.1:8080/index.php"))));
    EXPECT_TRUE(HttpPackageClient::Handles(QUrl(QStringLiteral("http://[::1]/index.php"))));
    EXPECT_TRUE(HttpPackageClient::Handles(QUrl(QStringLiteral("https://example.invalid/index.php"))));
    EXPECT_FALSE(HttpPackageClient::Handles(QUrl(QStringLiteral("ftp://example.invalid/index.php"))));
    // The scheme fits, but the host is empty, so there is nothing to connect to.
    EXPECT_FALSE(HttpPackageClient::Handles(QUrl(QStringLiteral("http:///index.php"))));
}

// Bytes nobody asked for, at once behind an answer or later on the parked connection, end that
// connection: the next package goes on a new one and is judged by its own answer only.
TEST(HttpPackageClient, StrayBytesBreakTheConnection)
{
    // The stray bytes are a complete 200 answer on purpose: a client that took them for the answer
    // to the second post would report true.
    const QByteArray stray = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // At 0 they come directly behind the answer; at 30 ms the client has had time to park the
    // connection.
    for (const int delayMs : {0, 30}) {
        FakeHttpServer server;
        server.SetAnswers(QStringLiteral("/index.php"),
                          {FakeHttpServer::Answer::WithStray(200, "ok", stray, delayMs),
                           FakeHttpServer::Answer::NeverAnswer()});
        const QUrl url(QStringLiteral("http://%1/index.php").arg(server.HostAndPort()));
        HttpPackageClient client(url);
        Results results;
        Post(client, url, "<a/>", results);
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == 1; }, 10000));
        // The client gives the connection up once the stray bytes came.
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return server.OpenConnections() == 0; }, 10000)) << delayMs;
        // The server never answers this one, so the short limit of 300 ms ends it. The false
        // outcome and the timeout text together show that no stray answer was used.
        Post(client, url, "<b/>", results, 300);
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == 2; }, 10000));
        EXPECT_EQ(results.outcomes, (QList<bool>{true, false})) << delayMs;
        EXPECT_EQ(results.answers.at(1).failure, QStringLiteral("no answer within 300 ms")) << delayMs;
        EXPECT_EQ(server.AcceptedConnections(), 2) << delayMs;
    }
}

// A request keeps only as much of the answer's body as it asks for; a longer answer, even one
// that never ends, is not read further.
TEST(HttpPackageClient, KeepsAtMostWhatWasAskedOfTheBody)
{
    // These 13 bytes leave 1024 - 13 = 1011 bytes of filler in the cut bodies expected below.
    const QByteArray start = "error_code=4&";
    const struct
    {
        const char* name;
        FakeHttpServer::Answer answer;
        int keep;
        QByteArray body;
    } cases[] = {
        {"short, kept whole", FakeHttpServer::Answer::Text(start), 1024, start},
        {"long, cut", FakeHttpServer::Answer::Text(start + QByteArray(1 << 20, 'x')), 1024, start + QByteArray(1024 - start.size(), 'x')},
        {"endless chunks, cut", FakeHttpServer::Answer::EndlessChunks(start), 1024, start + QByteArray(1024 - start.size(), 'z')},
        {"drained, none kept", FakeHttpServer::Answer::Text(start + QByteArray(1 << 20, 'x')), 0, QByteArray()},
    };
    for (const auto& c : cases) {
        FakeHttpServer server;
        server.SetDefaultAnswer(c.answer);
        const QUrl url(QStringLiteral("http://%1/get_settings.php").arg(server.HostAndPort()));
        HttpPackageClient client(url);
        Results results;
        Post(client, url, QByteArray(), results, 10000, c.keep);
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == 1; }, 10000)) << c.name;
        // Cutting the body is no failure: the status remains 200 even for the chunks that never
        // end.
        EXPECT_EQ(results.answers.at(0).status, 200) << c.name;
        EXPECT_EQ(results.answers.at(0).body, c.body) << c.name;
    }
}

// The names a log reader sees for what a handshake met; several errors are named once each.
TEST(HttpPackageClient, NamesCertificateErrors)
{
    // The first case has two errors that share one name, which must appear once. Different names
    // are joined with a comma in the order of the errors.
    const struct
    {
        QList<QSslError> errors;
        QString named;
    } cases[] = {
        {{QSslError(QSslError::UnableToGetLocalIssuerCertificate), QSslError(QSslError::UnableToVerifyFirstCertificate)},
         QStringLiteral("untrusted issuer")},
        {{QSslError(QSslError::SelfSignedCertificate)}, QStringLiteral("self-signed certificate")},
        {{QSslError(QSslError::HostNameMismatch)}, QStringLiteral("host name mismatch")},
        {{QSslError(QSslError::CertificateExpired), QSslError(QSslError::HostNameMismatch)},
         QStringLiteral("certificate expired, host name mismatch")},
        {{QSslError(QSslError::CertificateNotYetValid)}, QStringLiteral("certificate not yet valid")},
        {{QSslError(QSslError::CertificateRevoked)}, QStringLiteral("certificate revoked")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpPackageClient::DescribeTlsErrors(c.errors), c.named);
}

} // namespace
