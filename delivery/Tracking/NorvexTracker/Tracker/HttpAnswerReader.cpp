/*
 * Parses an HTTP/1.x answer as a state machine over a buffer that grows with each Read(). Read()
 * appends to m_pending and Advance() walks the stages, removing what it has parsed, so an element
 * split between two reads waits in the buffer until its end arrives. ReadHead() picks the body's
 * stage from the status and the header fields. Done and Failed are final until Reset(). When the
 * connection ends the owner calls Close(), without which a body of unstated length is not
 * completed as whole.
 */
#include "Tracking/NorvexTracker/Tracker/HttpAnswerReader_p.h"

namespace Norvex::Tracking {

namespace {

// More than any sane answer's header block; beyond it the answer is refused.
constexpr int MaxHeaderBytes = 64 * 1024;

// Refuses empty text, a number beyond 64 bits and a negative one, since Consume() counts on a size
// of zero or more. In base 16, "1a" gives 26.
bool ParseSize(const QByteArray& text, int base, qint64& size)
{
    bool ok = false;
    size = text.trimmed().toLongLong(&ok, base);
    return ok && size >= 0;
}

} // namespace

HttpAnswerReader::HttpAnswerReader(int keepBodyBytes, bool tunnel)
    : m_keepBodyBytes(qMax(0, keepBodyBytes))
    , m_tunnel(tunnel)
{
}

// The fresh reader replaces every field, m_pending included, so bytes left behind the previous
// answer are dropped.
void HttpAnswerReader::Reset()
{
    *this = HttpAnswerReader(m_keepBodyBytes, m_tunnel);
}

HttpAnswerReader::Progress HttpAnswerReader::Read(const QByteArray& bytes)
{
    if (m_progress == Progress::Done)
        m_pending += bytes; // behind a complete answer: only makes the connection unusable
    if (m_progress != Progress::NeedMore)
        return m_progress;
    // An empty read does not count as a start: HttpPackageClient resends a request only while no
    // byte of its answer has come.
    if (!bytes.isEmpty())
        m_started = true;
    m_pending += bytes;
    return Advance();
}

HttpAnswerReader::Progress HttpAnswerReader::Close()
{
    // An answer unfinished in any other stage stays at NeedMore, which tells the caller that the
    // connection ended too early.
    if (m_progress == Progress::NeedMore && m_stage == UntilClose)
        return Complete(true);
    return m_progress;
}

QByteArray HttpAnswerReader::TakeBody()
{
    QByteArray body = std::move(m_body);
    m_body.clear();
    return body;
}

bool HttpAnswerReader::Reusable() const
{
    // Without m_whole, the unread rest of a body cut off at the keep limit would be taken for the
    // next request's answer.
    return m_progress == Progress::Done && m_whole && m_keepAlive && m_pending.isEmpty();
}

QByteArray HttpAnswerReader::Header(const QByteArray& lowerName) const
{
    for (const auto& field : m_headers) {
        if (field.first == lowerName)
            return field.second;
    }
    return QByteArray();
}

QList<QByteArray> HttpAnswerReader::Headers(const QByteArray& lowerName) const
{
    QList<QByteArray> values;
    for (const auto& field : m_headers) {
        if (field.first == lowerName)
            values << field.second;
    }
    return values;
}

HttpAnswerReader::Progress HttpAnswerReader::Fail(const QString& why)
{
    m_failure = why;
    // A status may have been parsed already; a "200" followed by a malformed length must not look
    // like a success.
    m_status = 0;
    m_progress = Progress::Failed;
    return m_progress;
}

HttpAnswerReader::Progress HttpAnswerReader::Complete(bool whole)
{
    m_whole = whole;
    m_progress = Progress::Done;
    return m_progress;
}

void HttpAnswerReader::Consume(qint64 count)
{
    // Bytes beyond the keep limit are removed and counted but not stored. With a limit of 10, 8
    // bytes kept, 5 pending and 20 remaining, it takes 5, keeps 2 and leaves 15 remaining.
    const int take = static_cast<int>(qMin<qint64>(count, m_pending.size()));
    const int keep = qMin(take, m_keepBodyBytes - static_cast<int>(m_body.size()));
    if (keep > 0)
        m_body.append(m_pending.constData(), keep);
    m_pending.remove(0, take);
    m_remaining -= take;
}

bool HttpAnswerReader::KeptEnough() const
{
    // A limit of zero never counts as enough: the body is then read to its end and thrown away,
    // which lets the connection be reused.
    return m_keepBodyBytes > 0 && m_body.size() >= m_keepBodyBytes;
}

HttpAnswerReader::Progress HttpAnswerReader::ReadHead(int end)
{
    const QList<QByteArray> lines = m_pending.left(end).split('\n');
    m_pending.remove(0, end + 4);
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    const QByteArray version = statusLine.value(0);
    bool statusOk = false;
    m_status = statusLine.value(1).toInt(&statusOk);
    if (!version.startsWith("HTTP/1.") || !statusOk || m_status < 100 || m_status > 999)
        return Fail(QStringLiteral("malformed answer"));
    // The stage is still Head, so Advance() goes on to the next header block, at once if it is
    // already buffered. 101 counts as a final answer.
    if (m_status < 200 && m_status != 101)
        return Progress::NeedMore; // an interim answer; the real one follows

    m_headers.clear();
    bool hasLength = false;
    bool chunked = false;
    m_keepAlive = version != "HTTP/1.0";
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        m_headers.append({name, value});
        const QByteArray lowerValue = value.toLower();
        if (name == "content-length") {
            if (!ParseSize(value, 10, m_remaining))
                return Fail(QStringLiteral("malformed answer length"));
            hasLength = true;
        } else if (name == "transfer-encoding") {
            chunked = lowerValue.contains("chunked");
        } else if (name == "connection") {
            if (lowerValue.contains("close"))
                m_keepAlive = false;
            else if (lowerValue.contains("keep-alive"))
                m_keepAlive = true;
        }
    }
    // A tunnel opened: the bytes behind this header are the tunnel's, not a body.
    if (m_tunnel && m_status >= 200 && m_status < 300)
        return Complete(true);
    if (m_status == 204 || m_status == 304) {
        // Overrides any Content-Length, which a 304 may carry without a body; otherwise the reader
        // would wait for bytes that do not come.
        m_remaining = 0;
        m_stage = LengthBody;
    } else if (chunked) {
        // Chunks win over a Content-Length; the first chunk's size overwrites m_remaining.
        m_stage = ChunkSize;
    } else if (hasLength) {
        m_stage = LengthBody;
    } else {
        m_stage = UntilClose;
        // Overrides even a "keep-alive" field, since only the connection's end marks the end of
        // this body.
        m_keepAlive = false;
    }
    return Progress::NeedMore;
}

HttpAnswerReader::Progress HttpAnswerReader::Advance()
{
    for (;;) {
        switch (m_stage) {
        case Head: {
            const int end = m_pending.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_pending.size() > MaxHeaderBytes)
                    return Fail(QStringLiteral("answer header too long"));
                return Progress::NeedMore;
            }
            const Progress progress = ReadHead(end);
            if (progress != Progress::NeedMore)
                return progress;
            continue;
        }
        case LengthBody:
        case ChunkData:
            Consume(m_remaining);
            // The limit matters only while bytes are missing: with a limit of 4 and a
            // Content-Length of 4, the answer is whole.
            if (m_remaining > 0) {
                // What was asked for has come; the rest is not read.
                if (KeptEnough())
                    return Complete(false);
                return Progress::NeedMore;
            }
            if (m_stage == ChunkData) {
                m_stage = ChunkEnd;
                continue;
            }
            return Complete(true);
        case ChunkSize: {
            // A chunked body that exactly fills the limit is cut off here, as the zero chunk that
            // would end it has not been read.
            if (KeptEnough())
                return Complete(false);
            const int end = m_pending.indexOf("\r\n");
            if (end < 0) {
                if (m_pending.size() > MaxHeaderBytes)
                    return Fail(QStringLiteral("malformed chunk"));
                return Progress::NeedMore;
            }
            QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 2);
            const int extension = line.indexOf(';');
            if (extension >= 0)
                line.truncate(extension);
            if (!ParseSize(line, 16, m_remaining))
                return Fail(QStringLiteral("malformed chunk"));
            m_stage = m_remaining == 0 ? Trailer : ChunkData;
            continue;
        }
        case ChunkEnd:
            // The chunk's size does not count this line end, and its two bytes may arrive in
            // separate reads.
            if (m_pending.size() < 2)
                return Progress::NeedMore;
            if (!m_pending.startsWith("\r\n"))
                return Fail(QStringLiteral("malformed chunk"));
            m_pending.remove(0, 2);
            m_stage = ChunkSize;
            continue;
        case Trailer: {
            const int end = m_pending.indexOf("\r\n");
            if (end < 0) {
                if (m_pending.size() > MaxHeaderBytes)
                    return Fail(QStringLiteral("answer trailer too long"));
                return Progress::NeedMore;
            }
            m_pending.remove(0, end + 2);
            // An empty line, with `end` at 0, closes the trailer.
            if (end > 0)
                continue; // a trailer field, of no interest
            return Complete(true);
        }
        case UntilClose:
            // Takes all there is; m_remaining drops below zero, but this stage does not look at
            // it.
            Consume(m_pending.size());
            if (KeptEnough())
                return Complete(false);
            return Progress::NeedMore;
        }
    }
}

} // namespace Norvex::Tracking
