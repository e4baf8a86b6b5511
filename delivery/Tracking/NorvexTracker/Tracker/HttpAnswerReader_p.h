#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace Norvex::Tracking {

// Reads one HTTP/1.x answer as its bytes arrive, however they are split: the status line,
// the header fields, and a body framed by Content-Length, by chunks, or by the end of the
// connection. Interim (1xx) answers are skipped. Only as much of the body as was asked for is
// kept; an answer longer than that is done once that much has come, and its connection is not
// to be used again.
class HttpAnswerReader
{
public:
    enum class Progress
    {
        NeedMore, // the answer is not complete yet
        Done,     // the answer is complete (or enough of its body has come)
        Failed,   // the bytes are no HTTP answer we take; Failure() says why
    };

    // `keepBodyBytes`: how much of the body to keep. With `tunnel`, the answer is one to a
    // CONNECT: a 2xx ends with its header, since what follows belongs to the tunnel.
    explicit HttpAnswerReader(int keepBodyBytes = 0, bool tunnel = false);

    // Starts over for a new answer, keeping the settings.
    void Reset();

    // Takes bytes that arrived. Once Done or Failed, further bytes are not parsed; behind a
    // complete answer they are kept as Rest().
    Progress Read(const QByteArray& bytes);

    // The connection ended: an answer whose body runs until the end is complete by that.
    Progress Close();

    Progress State() const { return m_progress; }
    // Whether any byte of an answer has come.
    bool Started() const { return m_started; }
    int Status() const { return m_status; }
    const QString& Failure() const { return m_failure; }
    // The body's first bytes, as many as were asked to be kept.
    const QByteArray& Body() const { return m_body; }
    QByteArray TakeBody();
    // Whether the connection can carry another request: the answer is complete, asked to be
    // kept alive, and nothing came behind it.
    bool Reusable() const;
    // Whether the server said it keeps the connection (HTTP/1.1 default, or "keep-alive").
    bool KeepAlive() const { return m_keepAlive; }
    // The first value of a header field of the final answer (`lowerName` in lower case), as
    // sent; empty when absent.
    QByteArray Header(const QByteArray& lowerName) const;
    // Every value of a header field of the final answer, in the order sent.
    QList<QByteArray> Headers(const QByteArray& lowerName) const;
    // Bytes read behind a complete answer (in a tunnel: the first bytes of the tunnel).
    const QByteArray& Rest() const { return m_pending; }

private:
    enum Stage
    {
        Head,
        LengthBody, // `m_remaining` bytes of a Content-Length body
        ChunkSize,
        ChunkData,  // `m_remaining` bytes of the current chunk
        ChunkEnd,   // the line end after a chunk
        Trailer,
        UntilClose, // no length given: the body ends with the connection
    };

    Progress Advance();
    Progress ReadHead(int end);
    void Consume(qint64 count);
    bool KeptEnough() const;
    Progress Fail(const QString& why);
    Progress Complete(bool whole);

    int m_keepBodyBytes;
    bool m_tunnel;

    Progress m_progress = Progress::NeedMore;
    Stage m_stage = Head;
    bool m_started = false;
    bool m_whole = false; // complete up to its last byte, not cut off after enough body
    int m_status = 0;
    qint64 m_remaining = 0;
    bool m_keepAlive = true;
    QString m_failure;
    QByteArray m_pending;
    QByteArray m_body;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};

} // namespace Norvex::Tracking
