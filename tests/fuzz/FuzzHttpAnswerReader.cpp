// Any bytes from a server, split at any points: the transport's answer reader never crashes,
// comes to the same result read whole or in pieces (progress, status, failure, kept body,
// header fields), keeps no more body than asked for, gives a completed answer a status from
// 100 to 999, and says why whenever it fails.
#include "Tracking/NorvexTracker/Tracker/HttpAnswerReader_p.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

using Norvex::Tracking::HttpAnswerReader;
using Progress = HttpAnswerReader::Progress;

namespace {

const int KeepChoices[] = {0, 1, 2, 7, 8, 64, 1024, 65536};
const char* const Fields[] = {"content-length", "transfer-encoding", "connection", "location", "content-type", "x"};

struct Outcome
{
    Progress afterBytes;
    Progress afterClose;
    int status;
    QString failure;
    QByteArray body;
    bool keepAlive;
    std::vector<QByteArray> fields;
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Feeds `answer` in pieces of the given lengths, in turn (a piece may be empty), then ends
// the connection; no lengths: all at once.
Outcome Read(HttpAnswerReader& reader, const QByteArray& answer, const std::vector<int>& lengths, int keep)
{
    Outcome outcome{};
    bool anyByte = false;
    if (lengths.empty()) {
        outcome.afterBytes = reader.Read(answer);
        anyByte = !answer.isEmpty();
    } else {
        outcome.afterBytes = reader.State();
        for (int at = 0, turn = 0; at < answer.size(); ++turn) {
            const QByteArray piece = answer.mid(at, lengths[turn % lengths.size()]);
            at += piece.size();
            anyByte = anyByte || !piece.isEmpty();
            outcome.afterBytes = reader.Read(piece);
            Check(reader.State() == outcome.afterBytes);
        }
    }
    Check(reader.Started() == anyByte);
    outcome.afterClose = reader.Close();

    outcome.status = reader.Status();
    outcome.failure = reader.Failure();
    outcome.body = reader.Body();
    outcome.keepAlive = reader.KeepAlive();
    Check(outcome.body.size() <= keep);
    Check((outcome.afterClose == Progress::Failed) == !outcome.failure.isEmpty());
    if (outcome.afterClose == Progress::Failed)
        Check(outcome.status == 0);
    if (outcome.afterClose == Progress::Done) {
        Check(outcome.status >= 100 && outcome.status <= 999);
        for (const char* field : Fields)
            outcome.fields.push_back(reader.Header(field));
    }
    if (reader.Reusable())
        Check(outcome.afterClose == Progress::Done && outcome.keepAlive && reader.Rest().isEmpty());
    // Once over, more bytes change nothing but what lies behind the answer.
    if (outcome.afterClose != Progress::NeedMore) {
        Check(reader.Read("HTTP/1.1 200 OK\r\n\r\n") == outcome.afterClose);
        Check(reader.Status() == outcome.status && reader.Body() == outcome.body && !reader.Reusable());
    }
    return outcome;
}

void Same(const Outcome& a, const Outcome& b)
{
    Check(a.afterBytes == b.afterBytes && a.afterClose == b.afterClose && a.status == b.status
          && a.failure == b.failure && a.body == b.body);
    if (a.afterClose == Progress::Done)
        Check(a.keepAlive == b.keepAlive && a.fields == b.fields);
}

} // namespace

// The first byte picks how much body to keep (bits 1-3) and whether the answer is one to a
// tunnel request (bit 0); the second how many of the following bytes are piece lengths (none,
// or only empty pieces: one byte at a time); the rest is what the server sent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const bool tunnel = data[0] & 1;
    const int keep = KeepChoices[(data[0] >> 1) % (sizeof KeepChoices / sizeof *KeepChoices)];
    const std::size_t count = std::min<std::size_t>(data[1] % 16, size - 2);
    std::vector<int> lengths(data + 2, data + 2 + count);
    if (std::all_of(lengths.begin(), lengths.end(), [](int length) { return length == 0; }))
        lengths.push_back(1);
    const QByteArray answer(reinterpret_cast<const char*>(data) + 2 + count, static_cast<int>(size - 2 - count));

    HttpAnswerReader whole(keep, tunnel);
    const Outcome expected = Read(whole, answer, {}, keep);
    HttpAnswerReader pieces(keep, tunnel);
    Same(expected, Read(pieces, answer, lengths, keep));
    // A reader started over reads the next answer as a new one would.
    pieces.Reset();
    Same(expected, Read(pieces, answer, {}, keep));
    return 0;
}
