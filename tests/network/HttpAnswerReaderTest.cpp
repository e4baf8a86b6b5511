/*
 * Checks how HttpAnswerReader turns the bytes of an HTTP answer into a status, a body of limited
 * length and a verdict on whether the connection can be used again. A table of raw answers runs
 * through one parameterized test, which feeds each of them to a fresh reader both whole and in
 * single bytes and compares the end state. Two separate tests cover header lookup and the answers
 * to a CONNECT, where the header alone may end the answer.
 */
#include "Tracking/NorvexTracker/Tracker/HttpAnswerReader_p.h"

#include <gtest/gtest.h>

using Norvex::Tracking::HttpAnswerReader;
using Progress = HttpAnswerReader::Progress;

namespace {

struct AnswerCase
{
    const char* name;
    QByteArray bytes;
    bool close;          // the connection ends after the bytes
    Progress progress;   // how the answer ends
    int status;
    QByteArray body;     // what is kept (8 bytes at most)
    bool reusable;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages in
// place of a dump of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class Answers : public testing::TestWithParam<AnswerCase>
{
};

// Whole, or one byte at a time: the reader comes to the same result.
TEST_P(Answers, AreReadAlikeHoweverTheyAreSplit)
{
    const AnswerCase& c = GetParam();
    for (const bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
        HttpAnswerReader reader(8);
        Progress progress = Progress::NeedMore;
        if (byteByByte) {
            // Feeding goes on after the reader has reported an end, and the last result is the one
            // compared. An end therefore has to be lasting, while bytes behind a finished answer
            // must still turn Reusable to false, as in "bytes behind".
            for (const char byte : c.bytes)
                progress = reader.Read(QByteArray(1, byte));
        } else {
            progress = reader.Read(c.bytes);
        }
        // Close has the last word on progress: "until close" becomes Done here, while "cut short",
        // with 2 of its 5 bytes, must remain NeedMore.
        if (c.close)
            progress = reader.Close();
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(reader.Status(), c.status);
        EXPECT_EQ(reader.Body(), c.body);
        EXPECT_EQ(reader.Reusable(), c.reusable);
        // A failure text goes with Failed alone, so an answer that is merely incomplete must leave
        // it empty.
        EXPECT_EQ(reader.Failure().isEmpty(), c.progress != Progress::Failed);
    }
}

// With 8 bytes kept, "longer than kept" is Done after 8 of the announced 100 and not reusable,
// since the rest is still to come. In "kept within the last chunk" the size c is 12, and the
// answer is Done without the chunk's end. The overlong header comes with and without its blank
// line, so that the limit holds even when the end arrives in the same Read. Failed cases expect
// status 0, even behind a valid status line.
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    testing::Values(
        AnswerCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, Progress::Done, 200, "ok", true},
        AnswerCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nok\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n",
                   false, Progress::Done, 200, "ok!", true},
        AnswerCase{"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false,
                   Progress::Done, 204, "", true},
        AnswerCase{"until close", "HTTP/1.0 200 OK\r\n\r\nabc", true, Progress::Done, 200, "abc", false},
        AnswerCase{"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false,
                   Progress::Done, 200, "", false},
        AnswerCase{"bytes behind", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false,
                   Progress::Done, 200, "", false},
        AnswerCase{"longer than kept", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false,
                   Progress::Done, 200, "01234567", false},
        AnswerCase{"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true, Progress::NeedMore, 200, "ab",
                   false},
        AnswerCase{"no http", "SSH-2.0-OpenSSH\r\n\r\n", false, Progress::Failed, 0, "", false},
        AnswerCase{"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, Progress::Failed, 0, "",
                   false},
        AnswerCase{"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, Progress::Failed,
                   0, "", false},
        AnswerCase{"kept within the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n0123456789ab",
                   false, Progress::Done, 200, "01234567", false},
        AnswerCase{"header too long", "HTTP/1.1 200 OK\r\nX: " + QByteArray(70 * 1024, 'a'), false, Progress::Failed, 0,
                   "", false},
        AnswerCase{"header too long though ended", "HTTP/1.1 200 OK\r\nX: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n",
                   false, Progress::Failed, 0, "", false},
        AnswerCase{"chunk line too long though ended",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(70 * 1024, '0') + "1\r\n!\r\n0\r\n\r\n",
                   false, Progress::Failed, 0, "", false}),
    [](const testing::TestParamInfo<AnswerCase>& info) {
        // GoogleTest allows no spaces in a parameter name, so "interim first" is registered as
        // interim_first. The names must also stay unique within the table.
        std::string name = info.param.name;
        for (char& c : name) {
            if (c == ' ')
                c = '_';
        }
        return name;
    });

TEST(HttpAnswerReader, KeepsHeaderValuesAsSent)
{
    HttpAnswerReader reader;
    ASSERT_EQ(reader.Read("HTTP/1.1 307 Temporary Redirect\r\nLocation: https://Host.Example/Path\r\n"
                          "Content-Length: 0\r\n\r\n"),
              Progress::Done);
    // The lookup ignores the case of the name, while the value keeps its capitals.
    EXPECT_EQ(reader.Header("location"), QByteArray("https://Host.Example/Path"));
    EXPECT_TRUE(reader.Header("x-absent").isEmpty());
}

// The answer to a CONNECT ends with its header when the tunnel opens; what follows is the
// tunnel's. A refusal carries an ordinary body.
TEST(HttpAnswerReader, TunnelAnswersEndWithTheirHeader)
{
    // Nothing of a body is kept, and the second argument marks the answer as one to a CONNECT. The
    // Content-Length of 99 must then be ignored: the two bytes behind the header belong in Rest,
    // not in a body.
    HttpAnswerReader opened(0, true);
    ASSERT_EQ(opened.Read("HTTP/1.1 200 Connection established\r\nContent-Length: 99\r\n\r\n\x16\x03"), Progress::Done);
    EXPECT_EQ(opened.Rest(), QByteArray("\x16\x03"));

    HttpAnswerReader refused(0, true);
    // Although no body is kept, the header alone does not finish a refusal. Its 4 bytes are read
    // and discarded first, which is what leaves the connection reusable.
    EXPECT_EQ(refused.Read("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                           "Content-Length: 4\r\n\r\n"),
              Progress::NeedMore);
    EXPECT_EQ(refused.Read("deny"), Progress::Done);
    EXPECT_EQ(refused.Status(), 407);
    EXPECT_EQ(refused.Header("proxy-authenticate"), QByteArray("Basic realm=\"x\""));
    EXPECT_TRUE(refused.Reusable());
}

} // namespace
