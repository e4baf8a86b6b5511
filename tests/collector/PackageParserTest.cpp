/*
 * Checks how the body of a posted package is turned into events, and which bodies are refused with
 * which error. Two paths lead to a result: a quick scanner for the shape the senders write, and a
 * general XML reader for everything else. The first tests parse good bodies, the refusal table
 * pairs broken ones with a part of the expected message, and the scan table runs each body down
 * both paths and demands the same outcome. Bodies are put together from small helpers, so a case
 * shows just what sets it apart.
 */
#include "collector/PackageParser.h"
#include "collector/PackageScanner.h"

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <gtest/gtest.h>

#include <string>

using Norvex::Collector::Package;
using Norvex::Collector::PackageParser;
using Norvex::Collector::PackageScanner;
using Norvex::Tracking::TraceableEvent;

namespace {

// Written with double quotes and the encoding named; the same declaration in single quotes is left
// to the general reader, as a case below shows.
const char Opening[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">";

QByteArray Wrap(const QByteArray& documents)
{
    return QByteArray(Opening) + documents + "</package>";
}

// The extra text goes inside the event, after its first parameter, so a case can add a faulty
// element to an otherwise good document.
QByteArray Document(const char* extra = "")
{
    return QByteArray("\n<event name=\"A\">\n    <param name=\"n\" type=\"numeric\" value=\"1\"/>") + extra
           + "\n</event>";
}

// The documents come from the library's own writer, so the server is checked against what a
// sender really posts.
TEST(PackageParser, ReadsDocumentsAsTheLibraryWritesThem)
{
    // "format" is set first, yet "duration" is expected first below: the order comes from the
    // library's document, not from the calls. The type "numeric" is the library's too, as the
    // value is handed over as plain text.
    TraceableEvent exported(QStringLiteral("ExportDone"));
    exported.SetParameter(QStringLiteral("format"), QStringLiteral("mp4"));
    exported.SetParameter(QStringLiteral("duration"), QStringLiteral("125"));
    // The value needs escaping in several ways. An XML reader turns a raw line break or tab in an
    // attribute into a space, so these two come back intact only if they are written as character
    // references.
    exported.SetParameter(QStringLiteral("note"), QString::fromUtf8("size < 5 & \"big\"\n\t\xC3\xA9"));
    const TraceableEvent bare(QStringLiteral("A"));
    const QByteArray documents = (exported.ToXml() + bare.ToXml()).toUtf8();

    PackageParser parser;
    ASSERT_TRUE(parser.Parse(Wrap(documents))) << parser.Error().toStdString();

    const auto& package = parser.Result();
    EXPECT_EQ(package.tracker, QStringLiteral("1.0.0.0"));
    // Only the documents count here, without the declaration and the package tags that Wrap puts
    // around them.
    EXPECT_EQ(package.documentsBytes, documents.size());
    ASSERT_EQ(package.events.size(), 2u);
    EXPECT_EQ(package.events[0].name, QStringLiteral("ExportDone"));
    ASSERT_EQ(package.events[0].params.size(), 3u);
    EXPECT_EQ(package.events[0].params[0].name, QStringLiteral("duration"));
    EXPECT_EQ(package.events[0].params[0].type, QStringLiteral("numeric"));
    EXPECT_EQ(package.events[0].params[0].value, QStringLiteral("125"));
    EXPECT_EQ(package.events[0].params[2].name, QStringLiteral("note"));
    EXPECT_EQ(package.events[0].params[2].value, QString::fromUtf8("size < 5 & \"big\"\n\t\xC3\xA9"));
    EXPECT_EQ(package.events[1].name, QStringLiteral("A"));
    EXPECT_TRUE(package.events[1].params.empty());
}

// A comment is outside the shape the quick scanner takes, so this body goes through the general
// reader. An empty event name is accepted, whereas a missing name attribute is refused in the
// table below.
TEST(PackageParser, AcceptsCommentsAndAnEmptyEventName)
{
    PackageParser parser;
    ASSERT_TRUE(parser.Parse(Wrap("<!-- note -->\n<event name=\"\"/>"))) << parser.Error().toStdString();
    ASSERT_EQ(parser.Result().events.size(), 1u);
    EXPECT_TRUE(parser.Result().events[0].name.isEmpty());
}

struct RefusedBody
{
    // Also becomes the test's name, so it has to stay unique within its table once its punctuation
    // is replaced.
    const char* what;
    QByteArray body;
    const char* errorPart;
};

// googletest finds this overload by its name and argument type. Without it a failed case would be
// shown as the raw bytes of the struct.
void PrintTo(const RefusedBody& body, std::ostream* out)
{
    *out << body.what;
}

class PackageParserRefuses : public ::testing::TestWithParam<RefusedBody>
{
};

// The result has to be empty even where whole events were read before the fault, as in the body
// cut after its first document; a caller can then never store half a package.
TEST_P(PackageParserRefuses, WithAClearErrorAndNoResult)
{
    PackageParser parser;
    EXPECT_FALSE(parser.Parse(GetParam().body));
    EXPECT_TRUE(parser.Error().contains(QLatin1String(GetParam().errorPart))) << parser.Error().toStdString();
    EXPECT_TRUE(parser.Result().events.empty());
}

// Two documents, so that a cut can leave one of them whole. Dropping the last 14 bytes takes away
// the 10 of the closing package tag and 4 of the event's end tag, which leaves "</ev".
const QByteArray WholePackage = Wrap(Document() + Document());

// Each entry breaks one rule, and its last field is a part of the message that must name that
// rule. The two bodies with zero bytes give their length explicitly, because a QByteArray made
// from a plain char pointer ends at the first zero. The one with an invalid sequence has a lead
// byte followed by an ordinary bracket, which is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PackageParserRefuses,
    ::testing::Values(
        RefusedBody{"empty", QByteArray(), "empty"},
        RefusedBody{"cut after the first document", WholePackage.left(WholePackage.indexOf("</event>") + 8),
                    "not well-formed"},
        RefusedBody{"cut inside a tag", WholePackage.left(WholePackage.size() - 14), "not well-formed"},
        RefusedBody{"no declaration", QByteArray("<package tracker=\"1\">") + Document() + "</package>",
                    "no XML declaration"},
        RefusedBody{"another root", "<?xml version=\"1.0\"?><events>" + Document() + "</events>", "root element"},
        RefusedBody{"second root", WholePackage + "<package tracker=\"1\"/>", "not well-formed"},
        RefusedBody{"no tracker", "<?xml version=\"1.0\"?><package>" + Document() + "</package>", "tracker"},
        RefusedBody{"no event", Wrap("\n"), "no event"},
        RefusedBody{"event without name", Wrap("<event/>"), "\"name\""},
        RefusedBody{"param without value", Wrap("<event name=\"A\"><param name=\"x\" type=\"text\"/></event>"),
                    "\"value\""},
        RefusedBody{"unknown type", Wrap("<event name=\"A\"><param name=\"x\" type=\"date\" value=\"\"/></event>"),
                    "unknown type"},
        RefusedBody{"unknown element", Wrap("<event name=\"A\"><extra/></event>"), "unexpected element"},
        RefusedBody{"element inside a param", Wrap(Document("<param name=\"y\" type=\"text\" value=\"\"><b/></param>")),
                    "inside a param"},
        RefusedBody{"text", Wrap("hello" + Document()), "unexpected text"},
        RefusedBody{"document type", "<?xml version=\"1.0\"?><!DOCTYPE package [<!ENTITY e \"x\">]><package tracker=\"1\">"
                                         + Document() + "</package>",
                    "document type"},
        RefusedBody{"invalid UTF-8", Wrap("<event name=\"\xC3\x28\"/>"), "UTF-8"},
        RefusedBody{"byte-order mark", "\xEF\xBB\xBF" + WholePackage, "byte-order mark"},
        RefusedBody{"other encoding", "<?xml version=\"1.0\" encoding=\"latin1\"?><package tracker=\"1\">" + Document()
                                          + "</package>",
                    "encoding"},
        RefusedBody{"NUL in a value", Wrap(QByteArray("<event name=\"a\0b\"/>", 17)), "not well-formed"},
        RefusedBody{"binary", QByteArray("\x00\x01\x02\xff\xfe\x7f\x80garbage", 14), "UTF-8"}),
    [](const ::testing::TestParamInfo<RefusedBody>& info) {
        // googletest allows only letters, digits and underscores in a test name, so "cut inside a
        // tag" becomes "cut_inside_a_tag". The cast is needed because isalnum is undefined for
        // negative char values.
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// What a parse gave, in one text that a failed comparison shows whole.
std::string Describe(const PackageParser& parser, bool parsed)
{
    // The message is part of the text, so two refusals count as equal only if they give the same
    // reason.
    if (!parsed)
        return "refused: " + parser.Error().toStdString();
    const Package& package = parser.Result();
    std::string text = "tracker [" + package.tracker.toStdString() + "], " + std::to_string(package.documentsBytes)
                       + " bytes of documents";
    // Events and parameters are written in their order, so a difference in order shows up as well
    // as one in content.
    for (const auto& event : package.events) {
        text += "\n  event [" + event.name.toStdString() + "]";
        for (const auto& param : event.params)
            text += " [" + param.name.toStdString() + "|" + param.type.toStdString() + "|" + param.value.toStdString() + "]";
    }
    return text;
}

// Unlike the refusal table, this one names no expected error: the general reader's outcome is the
// yardstick, whether it accepts the body or not.
struct ScannedBody
{
    const char* what;
    QByteArray body;
    bool scanned; // whether the quick scanner takes it, or leaves it to the general reader
};

void PrintTo(const ScannedBody& body, std::ostream* out)
{
    *out << body.what;
}

class PackageParserScans : public ::testing::TestWithParam<ScannedBody>
{
};

// The quick scanner of the senders' shape and the general XML reader give the same package,
// or the same refusal, for every body; bodies outside the shape are left to the reader.
TEST_P(PackageParserScans, AsTheGeneralReaderReads)
{
    // Parse may take the quick path, ParseGenerally does not. Separate objects keep the result of
    // one from showing up in the other.
    PackageParser quick;
    PackageParser general;
    const bool quickParsed = quick.Parse(GetParam().body);
    const bool generalParsed = general.ParseGenerally(GetParam().body);
    EXPECT_EQ(Describe(quick, quickParsed), Describe(general, generalParsed));
    Package scanned;
    // The comparison above would also hold if the scanner turned every body down and left it to
    // the reader. This check pins down which path is really taken, so a scanner that became too
    // strict or too lenient is noticed.
    EXPECT_EQ(PackageScanner::Scan(GetParam().body, scanned), GetParam().scanned);
}

// The note needs each kind of escape: the five characters with names of their own in XML, the
// three whitespace characters that an attribute would otherwise lose, and letters of two and four
// bytes in UTF-8.
TraceableEvent Exported()
{
    TraceableEvent event(QStringLiteral("ExportDone"));
    event.SetParameter(QStringLiteral("format"), QStringLiteral("mp4"));
    event.SetParameter(QStringLiteral("note"), QString::fromUtf8("size < 5 & \"big\" 'x' > 2\n\t\r\xC3\xA9 \xF0\x9F\x98\x80"));
    return event;
}

// False means that the scanner stands aside, not that the body is bad: the general reader accepts
// the one with a comment. The references probe the limits. &#65; and &#0065; both give "A", and
// &#1114111; is U+10FFFF, the highest code point, while &#x110000; is one past it and is left to
// the reader. So is &#00000065;, which also stands for "A" but has more digits. Whitespace after
// the package is still within the shape, other text is not.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PackageParserScans,
    ::testing::Values(
        ScannedBody{"as the library writes", Wrap((Exported().ToXml() + TraceableEvent(QStringLiteral("A")).ToXml()).toUtf8()),
                    true},
        ScannedBody{"references and quotes",
                    Wrap("\n<event name='a&amp;b' extra=\"1\" >\n<param name = \"v\" type=\"text\" value=\"&lt;&gt;&quot;&apos;"
                         "&#65;&#x263a;&#x263A;&#0065;&#x1F600;&#1114111; &gt; é\"></param><param name=\"e\" type=\"numeric\" "
                         "value=\"\" /></event >\n<event name=\"B\"/>\n"),
                    true},
        // Texts read from the same bytes as the event before are shared with it: these
        // events are alike, then differ in one value, in the order of their parameters, in
        // how many they have and in how a value is written.
        ScannedBody{"events alike and unlike",
                    Wrap("<event name=\"A\"><param name=\"x\" type=\"text\" value=\"1\"/><param name=\"y\" type=\"numeric\" "
                         "value=\"2\"/></event><event name=\"A\"><param name=\"x\" type=\"text\" value=\"1\"/><param "
                         "name=\"y\" type=\"numeric\" value=\"3\"/></event><event name=\"B\"><param name=\"y\" "
                         "type=\"numeric\" value=\"3\"/><param name=\"x\" type=\"text\" value=\"1\"/><param name=\"z\" "
                         "type=\"text\" value=\"\"/></event><event name=\"B\"/><event name=\"B\"><param name=\"y\" "
                         "type=\"num&#101;ric\" value=\"&#51;\"/><param name=\"x\" type=\"text\" value=\"1&amp;\"/></event>"),
                    true},
        ScannedBody{"raw whitespace in a value", Wrap("<event name=\"a\tb\nc\r\nd\"/>"), false},
        ScannedBody{"a comment", Wrap("<!-- note -->\n<event name=\"A\"/>"), false},
        ScannedBody{"single-quoted declaration",
                    "<?xml version='1.0' encoding='utf-8'?><package tracker=\"1\">" + Document() + "</package>", false},
        ScannedBody{"a control character", Wrap("<event name=\"a\xC2\x85\"/>"), false},
        ScannedBody{"a noncharacter", Wrap("<event name=\"a\xEF\xBF\xBE\"/>"), false},
        ScannedBody{"a reference to nothing", Wrap("<event name=\"&#0;\"/>"), false},
        ScannedBody{"a reference beyond every character", Wrap("<event name=\"&#x110000;\"/>"), false},
        ScannedBody{"a long reference", Wrap("<event name=\"&#00000065;\"/>"), false},
        ScannedBody{"an upper-case hexadecimal reference", Wrap("<event name=\"&#X41;\"/>"), false},
        ScannedBody{"an unknown entity", Wrap("<event name=\"&nbsp;\"/>"), false},
        ScannedBody{"a bare ampersand", Wrap("<event name=\"a & b\"/>"), false},
        ScannedBody{"a less-than in a value", Wrap("<event name=\"a<b\"/>"), false},
        ScannedBody{"a namespace", Wrap("<event xmlns=\"urn:x\" name=\"A\"/>"), false},
        ScannedBody{"a prefixed element", Wrap("<x:event xmlns:x=\"urn:x\" name=\"A\"/>"), false},
        ScannedBody{"a doubled attribute", Wrap("<event name=\"A\" name=\"B\"/>"), false},
        ScannedBody{"attributes not set apart", Wrap("<event name=\"A\"x=\"1\"/>"), false},
        ScannedBody{"an unquoted value", Wrap("<event name=A/>"), false},
        ScannedBody{"an event closed twice", Wrap("<event name=\"A\"/></event>"), false},
        ScannedBody{"a mismatched end tag", Wrap("<event name=\"A\"></param>"), false},
        ScannedBody{"an element with a longer name", Wrap("<events name=\"A\"/>"), false},
        ScannedBody{"text between events", Wrap("<event name=\"A\"/>x"), false},
        ScannedBody{"text in a param", Wrap("<event name=\"A\"><param name=\"x\" type=\"text\" value=\"\">y</param></event>"),
                    false},
        ScannedBody{"an unknown type", Wrap("<event name=\"A\"><param name=\"x\" type=\"date\" value=\"\"/></event>"),
                    false},
        ScannedBody{"no event", Wrap("\n"), false},
        ScannedBody{"no tracker", "<?xml version=\"1.0\" encoding=\"utf-8\"?><package>" + Document() + "</package>", false},
        ScannedBody{"cut short", WholePackage.left(WholePackage.size() - 3), false},
        ScannedBody{"something after the package", WholePackage + " x", false},
        ScannedBody{"whitespace after the package", WholePackage + "\n  \n", true}),
    [](const ::testing::TestParamInfo<ScannedBody>& info) {
        // Works as for the refusal table: "a less-than in a value" becomes
        // "a_less_than_in_a_value". The two tables may share a name such as "no event", since each
        // belongs to its own suite.
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

} // namespace
