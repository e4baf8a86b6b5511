#include "collector/PackageParser.h"

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <gtest/gtest.h>

#include <string>

using Norvex::Collector::PackageParser;
using Norvex::Tracking::TraceableEvent;

namespace {

const char Opening[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">";

QByteArray Wrap(const QByteArray& documents)
{
    return QByteArray(Opening) + documents + "</package>";
}

QByteArray Document(const char* extra = "")
{
    return QByteArray("\n<event name=\"A\">\n    <param name=\"n\" type=\"numeric\" value=\"1\"/>") + extra
           + "\n</event>";
}

// The documents come from the library's own writer, so the server is checked against what a
// sender really posts.
TEST(PackageParser, ReadsDocumentsAsTheLibraryWritesThem)
{
    TraceableEvent exported(QStringLiteral("ExportDone"));
    exported.SetParameter(QStringLiteral("format"), QStringLiteral("mp4"));
    exported.SetParameter(QStringLiteral("duration"), QStringLiteral("125"));
    exported.SetParameter(QStringLiteral("note"), QString::fromUtf8("size < 5 & \"big\"\n\t\xC3\xA9"));
    const TraceableEvent bare(QStringLiteral("A"));
    const QByteArray documents = (exported.ToXml() + bare.ToXml()).toUtf8();

    PackageParser parser;
    ASSERT_TRUE(parser.Parse(Wrap(documents))) << parser.Error().toStdString();

    const auto& package = parser.Result();
    EXPECT_EQ(package.tracker, QStringLiteral("1.0.0.0"));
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

TEST(PackageParser, AcceptsCommentsAndAnEmptyEventName)
{
    PackageParser parser;
    ASSERT_TRUE(parser.Parse(Wrap("<!-- note -->\n<event name=\"\"/>"))) << parser.Error().toStdString();
    ASSERT_EQ(parser.Result().events.size(), 1u);
    EXPECT_TRUE(parser.Result().events[0].name.isEmpty());
}

struct RefusedBody
{
    const char* what;
    QByteArray body;
    const char* errorPart;
};

void PrintTo(const RefusedBody& body, std::ostream* out)
{
    *out << body.what;
}

class PackageParserRefuses : public ::testing::TestWithParam<RefusedBody>
{
};

TEST_P(PackageParserRefuses, WithAClearErrorAndNoResult)
{
    PackageParser parser;
    EXPECT_FALSE(parser.Parse(GetParam().body));
    EXPECT_TRUE(parser.Error().contains(QLatin1String(GetParam().errorPart))) << parser.Error().toStdString();
    EXPECT_TRUE(parser.Result().events.empty());
}

const QByteArray WholePackage = Wrap(Document() + Document());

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
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

} // namespace
