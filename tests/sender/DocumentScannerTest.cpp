// A cached document in the host writer's shape is sent as it is, unparsed; every other one is
// read and written out again. Both ways must give the same text (and so the same event id)
// and the same outcome for every document.
#include "Tracking/NorvexTracker/Tracker/DocumentReader_p.h"
#include "Tracking/NorvexTracker/Tracker/DocumentScanner_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Norvex::Tracking::DocumentReader;
using Norvex::Tracking::DocumentScanner;
using Norvex::Tracking::TraceableEvent;

namespace {

struct Case
{
    const char* what;
    QByteArray bytes;
    bool quick; // taken as it is
};

QByteArray Param(const char* name, const char* type, const char* value)
{
    return QByteArray("\n    <param name=\"") + name + "\" type=\"" + type + "\" value=\"" + value + "\"/>";
}

QByteArray Event(const char* name, const QByteArray& params)
{
    return QByteArray("\n<event name=\"") + name + "\">" + params + "\n</event>";
}

const QByteArray Worked = Event("ExportDone",
                                Param("DATE_TIME", "text", "2019-03-14T15:09:26") + Param("HUID", "text", "")
                                    + Param("duration", "numeric", "125")
                                    + Param("note", "text", "size &lt; 5 &amp; &quot;big&quot;"));

const std::vector<Case> Cases = {
    // In the shape: taken as they are.
    {"worked example", Worked, true},
    {"no parameters", "\n<event name=\"A\"/>", true},
    {"empty name", "\n<event name=\"\"/>", true},
    {"empty key and value", Event("A", Param("", "text", "")), true},
    {"every escape", Event("&lt;&gt;&amp;&quot;&#9;&#10;&#13;", Param("&#9;k", "text", "a&#10;b&#13;&gt;")), true},
    {"keys ordered by UTF-16 units",
     Event("A", Param("HUID", "text", "1x") + Param("Z", "text", "") + Param("a", "text", "") + Param("\xC3\xA9", "text", "")
                    + Param("\xEF\xBD\x81", "text", "") + Param("\xF0\x9F\x98\x80", "text", "")),
     false}, // U+1F600 (surrogates 0xD83D) sorts before U+FF41: the writer never writes this order
    {"keys ordered by UTF-16 units, as written",
     Event("A", Param("HUID", "text", "1x") + Param("Z", "text", "") + Param("a", "text", "") + Param("\xC3\xA9", "text", "")
                    + Param("\xF0\x9F\x98\x80", "text", "") + Param("\xEF\xBD\x81", "text", "")),
     true},
    {"escaped key keeps its order", Event("A", Param("a&amp;", "text", "") + Param("a&lt;", "text", "")), true},
    {"numeric limits",
     Event("A", Param("a", "numeric", "-2147483648") + Param("b", "numeric", "2147483647") + Param("c", "numeric", " 42 ")
                    + Param("d", "numeric", "+7") + Param("e", "text", "2147483648") + Param("f", "text", "0x1F")),
     true},
    {"non-ASCII text", Event("\xE4\xB8\xAD", Param("k", "text", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD")), true},
    {"broken UTF-8 reads as the replacement character", Event("A", Param("k", "text", "a\xFF" "b")), true},

    // Outside the shape, or not sure: read by the general reader, with the same result.
    // Some versions of the decoder drop a byte-order mark; then the text is in the shape.
    {"byte-order mark", "\xEF\xBB\xBF" + Worked, QString::fromUtf8("\xEF\xBB\xBF" + Worked) == QString::fromUtf8(Worked)},
    {"XML declaration", "<?xml version=\"1.0\"?>" + Worked, false},
    {"no leading line feed", Worked.mid(1), false},
    {"carriage returns", QByteArray(Worked).replace("\n", "\r\n"), false},
    {"other indentation", QByteArray(Worked).replace("    <param", "  <param"), false},
    {"line feed after the end", Worked + "\n", false},
    {"single quotes", "\n<event name='A'/>", false},
    {"space before the end of a tag", "\n<event name=\"A\" />", false},
    {"hexadecimal reference", Event("A", Param("k", "text", "&#x9;")), false},
    {"apostrophe reference", Event("A", Param("k", "text", "&apos;")), false},
    {"reference for a plain character", Event("A", Param("k", "text", "&#65;")), false},
    {"raw greater-than", Event("A", Param("k", "text", "a>b")), false},
    {"raw tab, read as a space", Event("A", Param("k", "text", "a\tb")), false},
    {"unknown attribute", "\n<event name=\"A\" x=\"1\"/>", false},
    {"comment", Event("A", Param("k", "text", "v") + "<!-- c -->"), false},
    {"unsorted keys", Event("A", Param("b", "text", "") + Param("a", "text", "")), false},
    {"repeated key", Event("A", Param("a", "text", "1x") + Param("a", "text", "2x")), false},
    {"text typed numeric", Event("A", Param("a", "numeric", "abc")), false},
    {"number typed text", Event("A", Param("a", "text", "125")), false},
    {"other type", Event("A", Param("a", "date", "x")), false},
    {"open event without parameters", "\n<event name=\"A\">\n</event>", false},
    {"C1 control", Event("A", Param("k", "text", "\xC2\x85")), false},
    {"non-character", Event("A", Param("k", "text", "\xEF\xBF\xBE")), false},
    {"non-character of another plane", Event("A", Param("k", "text", "\xF0\x9F\xBF\xBF")), false},
    {"other root element", "\n<events name=\"A\"/>", false},
    {"nested events", "\n<x><event name=\"A\"/><event name=\"B\"/></x>", false},

    // Not documents at all: unparsable either way.
    {"empty", "", false},
    {"only a line feed", "\n", false},
    {"cut off", Worked.left(Worked.size() - 3), false},
    {"cut off inside a value", Worked.left(40), false},
    {"two documents", Worked + Worked, false},
    {"unterminated reference", Event("A", Param("k", "text", "&amp")), false},
    {"raw less-than", Event("A", Param("k", "text", "a<b")), false},
    {"raw quote", Event("A", Param("k", "text", "a\"b")), false},
    {"control character", Event("A", Param("k", "text", "a\x01")), false},
    {"NUL inside", Event("A", Param("k", "text", "a")).replace("\"a\"", QByteArray("\"a\0b\"", 5)), false},
};

TEST(DocumentScanner, TakesExactlyTheWritersShapeAndBothReadersAgree)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int i = 0;
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.what);
        const QString text = QString::fromUtf8(c.bytes);
        EXPECT_EQ(DocumentScanner::IsWritten(text), c.quick);

        const QString path = folder.filePath(QString::number(++i) + QStringLiteral(".xml"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(c.bytes), c.bytes.size());
        file.close();

        const DocumentReader::Result general = DocumentReader::Read(path, 1 << 20);
        const DocumentReader::Result sent = DocumentReader::ReadText(path, 1 << 20);
        ASSERT_EQ(sent.outcome, general.outcome);
        EXPECT_FALSE(sent.event);
        if (general.outcome != DocumentReader::Outcome::Read) {
            EXPECT_EQ(general.outcome, DocumentReader::Outcome::Unparsable);
            EXPECT_TRUE(sent.text.isEmpty());
            continue;
        }
        ASSERT_TRUE(general.event);
        EXPECT_EQ(sent.text.toUtf8().toStdString(), general.event->ToXml().toUtf8().toStdString());
        if (c.quick) {
            EXPECT_EQ(sent.text, text);
        }
    }
}

// A file that ends in NULs (its last blocks not yet written when the system stopped) holds the
// document before them, sent as it is.
TEST(DocumentScanner, ReadsUpToTheFirstNul)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("1.xml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(Worked + QByteArray(512, '\0')), Worked.size() + 512);
    file.close();

    const DocumentReader::Result sent = DocumentReader::ReadText(path, 1 << 20);
    ASSERT_EQ(sent.outcome, DocumentReader::Outcome::Read);
    EXPECT_EQ(sent.text, QString::fromUtf8(Worked));
    const DocumentReader::Result general = DocumentReader::Read(path, 1 << 20);
    ASSERT_EQ(general.outcome, DocumentReader::Outcome::Read);
    EXPECT_EQ(general.event->ToXml(), QString::fromUtf8(Worked));
}

// Whatever an event holds, the writer's document of it is taken as it is, unless it holds a
// character the scanner leaves to the general reader; and then the text is the same anyway.
TEST(DocumentScanner, TakesWhatTheWriterWrites)
{
    TraceableEvent event(QStringLiteral("Name \"<&>\"\t\r\n"));
    const QString all = [] {
        QString text;
        for (char16_t c = 1; c < 0x800; ++c)
            text.append(QChar(c));
        return text + QString::fromUtf8("\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBF");
    }();
    event.SetParameter(QStringLiteral("controls and markup"), all.left(0x7E));
    event.SetParameter(QStringLiteral("empty"), QString());
    event.SetParameter(QStringLiteral("number"), QStringLiteral("-12"));
    event.SetParameter(QStringLiteral("text"), QStringLiteral("size < 5 & \"big\""));
    EXPECT_TRUE(DocumentScanner::IsWritten(event.ToXml()));

    // C1 controls and non-characters go the general way; read back, they give the same text.
    event.SetParameter(QStringLiteral("all"), all);
    const QString written = event.ToXml();
    EXPECT_FALSE(DocumentScanner::IsWritten(written));
    TraceableEvent read{QString()};
    ASSERT_TRUE(read.FromXml(written));
    EXPECT_EQ(read.ToXml(), written);
}

} // namespace
