#include "Tracking/NorvexTracker/Tracker/HttpPackageClient.h"
#include "support/FakeHttpServer.h"

#include <QHostAddress>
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
    explicit ScriptedServer(QList<QByteArray> answers, bool dropSecondRequest = false)
        : m_answers(std::move(answers))
        , m_dropSecondRequest(dropSecondRequest)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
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
        QByteArray& pending = m_pending[socket];
        pending += socket->readAll();
        for (;;) {
            const int end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = pending.left(end).toLower();
            const int at = head.indexOf("content-length:");
            const int length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
            if (pending.size() < end + 4 + length)
                return;
            requests << pending.left(end + 4 + length);
            pending.remove(0, end + 4 + length);
            if (m_dropSecondRequest && ++m_served[socket] == 2) {
                m_dropSecondRequest = false;
                socket->abort();
                return;
            }
            const QByteArray answer = m_answers.value(requests.size() - 1, m_answers.last());
            socket->write(answer);
            if (answer.startsWith("HTTP/1.0") || answer.contains("Connection: close")) {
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

const QByteArray Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Results
{
    HttpPackageClient::Done Callback()
    {
        return [this](bool delivered, const QString&) { outcomes << delivered; };
    }
    QList<bool> outcomes;
};

TEST(HttpPackageClient, SendsEachRequestWholeAndKeepsTheConnection)
{
    ScriptedServer server({Ok});
    HttpPackageClient client(server.Url(), 15000);
    Results results;
    for (int i = 0; i < 3; ++i) {
        client.Post("<b>" + QByteArray::number(i) + "</b>", "text/xml;charset=utf-8", results.Callback());
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == i + 1; }, 10000));
    }
    EXPECT_EQ(results.outcomes, (QList<bool>{true, true, true}));
    EXPECT_EQ(server.connections, 1);
    ASSERT_EQ(server.requests.size(), 3);
    EXPECT_EQ(server.requests.at(1), QByteArray("POST /index.php?key=k HTTP/1.1\r\nHost: 127.0.0.1:")
                                         + QByteArray::number(server.Url().port())
                                         + "\r\nContent-Type: text/xml;charset=utf-8\r\nContent-Length: 8\r\n"
                                           "Connection: keep-alive\r\n\r\n<b>1</b>");
}

TEST(HttpPackageClient, AnswerFramings)
{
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
        ScriptedServer server({c.answer});
        HttpPackageClient client(server.Url(), 15000);
        Results results;
        for (int i = 0; i < 2; ++i) {
            client.Post("<p/>", "text/xml", results.Callback());
            ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == i + 1; }, 10000))
                << c.name;
        }
        EXPECT_EQ(results.outcomes, (QList<bool>{c.delivered, c.delivered})) << c.name;
        EXPECT_EQ(server.requests.size(), 2) << c.name;
        EXPECT_EQ(server.connections, c.connectionsForTwo) << c.name;
    }
}

TEST(HttpPackageClient, APackageOnAConnectionTheServerDroppedGoesOnceMoreOnANewOne)
{
    ScriptedServer server({Ok}, true);
    HttpPackageClient client(server.Url(), 15000);
    Results results;
    client.Post("<a/>", "text/xml", results.Callback());
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == 1; }, 10000));
    client.Post("<b/>", "text/xml", results.Callback());
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.outcomes.size() == 2; }, 10000));
    EXPECT_EQ(results.outcomes, (QList<bool>{true, true}));
    ASSERT_EQ(server.requests.size(), 3);
    EXPECT_TRUE(server.requests.at(1).endsWith("<b/>"));
    EXPECT_EQ(server.requests.at(2), server.requests.at(1));
    EXPECT_EQ(server.connections, 2);
}

TEST(HttpPackageClient, DestroyedWithPackagesInFlightCallsNothing)
{
    FakeHttpServer server;
    server.SetDefaultAnswer(FakeHttpServer::Answer::NeverAnswer());
    Results results;
    {
        HttpPackageClient client(QUrl(QStringLiteral("http://%1/index.php").arg(server.HostAndPort())), 15000);
        client.Post("<a/>", "text/xml", results.Callback());
        client.Post("<b/>", "text/xml", results.Callback());
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return server.Requests().size() == 2; }, 10000));
    }
    bool later = false;
    QTimer::singleShot(100, [&later] { later = true; });
    FakeHttpServer::WaitUntil([&later] { return later; }, 5000);
    EXPECT_TRUE(results.outcomes.isEmpty());
}

TEST(HttpPackageClient, HandlesOnlyPlainHttpWithoutProxy)
{
    EXPECT_TRUE(HttpPackageClient::Handles(QUrl(QStringLiteral("http://127.0.0.1:8080/index.php"))));
    EXPECT_TRUE(HttpPackageClient::Handles(QUrl(QStringLiteral("http://[::1]/index.php"))));
    EXPECT_FALSE(HttpPackageClient::Handles(QUrl(QStringLiteral("https://example.invalid/index.php"))));
    EXPECT_FALSE(HttpPackageClient::Handles(QUrl(QStringLiteral("http:///index.php"))));
}

} // namespace
