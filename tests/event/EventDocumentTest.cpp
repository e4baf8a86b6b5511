/*
 * Checks how an event is turned into its XML document and read back, working on TraceableEvent in
 * memory without files or network. One worked example fixes the exact layout, and the other tests
 * go through tables of values for number detection, escaping, characters XML forbids and broken or
 * unusual input. The text writer is the reference: the UTF-8 writer is compared with it byte for
 * byte. Reading is tested on events that already have a name, so that a name left alone can be
 * told from one that was read.
 */
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QStringList>

#include <gtest/gtest.h>

using Norvex::Tracking::TraceableEvent;

namespace {

QString S(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The parameters are set in an order that differs from the expected document, which shows that the
// output is sorted by name and not by insertion.
TraceableEvent WorkedExample()
{
    TraceableEvent event(S("ExportDone"));
    event.SetParameter(S("format"), S("mp4"));
    event.SetParameter(S("duration"), S("125"));
    event.SetParameter(S("note"), S("size < 5 & \"big\""));
    event.SetParameter(S("DATE_TIME"), S("2019-03-14T15:09:26"));
    // A null string is written as value="" and comes back empty. The comparison after reading
    // still holds, because QString treats null and empty as equal.
    event.SetParameter(S("HUID"), QString{});
    event.SetParameter(S("MODULE_NAME"), S("Editor"));
    event.SetParameter(S("PREVIOUS_EVENT"), S("AppStart"));
    event.SetParameter(S("PRODUCT_NAME"), S("Example Product"));
    event.SetParameter(S("PRODUCT_VERSION"), S("2.1.0.5"));
    return event;
}

// The document starts with a line break and has none at the end. Sorting goes by character code,
// so upper-case names come before lower-case ones: PRODUCT_VERSION stands before duration. Other
// tests cut this text up or compare against it, so a change here reaches them too.
const char* const WorkedExampleXml =
    "\n"
    "<event name=\"ExportDone\">\n"
    "    <param name=\"DATE_TIME\" type=\"text\" value=\"2019-03-14T15:09:26\"/>\n"
    "    <param name=\"HUID\" type=\"text\" value=\"\"/>\n"
    "    <param name=\"MODULE_NAME\" type=\"text\" value=\"Editor\"/>\n"
    "    <param name=\"PREVIOUS_EVENT\" type=\"text\" value=\"AppStart\"/>\n"
    "    <param name=\"PRODUCT_NAME\" type=\"text\" value=\"Example Product\"/>\n"
    "    <param name=\"PRODUCT_VERSION\" type=\"text\" value=\"2.1.0.5\"/>\n"
    "    <param name=\"duration\" type=\"numeric\" value=\"125\"/>\n"
    "    <param name=\"format\" type=\"text\" value=\"mp4\"/>\n"
    "    <param name=\"note\" type=\"text\" value=\"size &lt; 5 &amp; &quot;big&quot;\"/>\n"
    "</event>";

TEST(EventDocument, WorkedExampleIsWrittenByteForByte)
{
    EXPECT_EQ(WorkedExample().ToXml().toUtf8().toStdString(), std::string(WorkedExampleXml));
}

// Names and values are compared; the type attribute is derived from the value when writing and is
// not part of the parameters.
TEST(EventDocument, WorkedExampleReadsBackIntoAnEmptyEvent)
{
    TraceableEvent read{QString{}};
    ASSERT_TRUE(read.FromXml(S(WorkedExampleXml)));
    EXPECT_EQ(read.GetName(), S("ExportDone"));
    EXPECT_EQ(read.GetParameters(), WorkedExample().GetParameters());
}

TEST(EventDocument, EventWithoutParametersIsOneSelfClosingElement)
{
    EXPECT_EQ(TraceableEvent(S("A")).ToXml(), S("\n<event name=\"A\"/>"));
    EXPECT_EQ(TraceableEvent(QString{}).ToXml(), S("\n<event name=\"\"/>"));
}

// The limits are tried from both sides: 2147483647 is numeric, 2147483648 is text. Signs, leading
// zeros and surrounding blanks are accepted, while grouping, hexadecimal, fractions, exponents and
// digits outside ASCII are not.
TEST(EventDocument, TypeIsNumericOnlyForSigned32BitDecimalIntegers)
{
    const struct
    {
        const char* value;
        bool numeric;
    } cases[] = {
        {"-2147483648", true}, {"2147483647", true}, {"+7", true},     {" 42 ", true},
        {"007", true},         {"0", true},          {"-0", true},     {"2147483648", false},
        {"-2147483649", false}, {"99999999999999999999", false},        {"", false},
        {" ", false},          {"1,000", false},     {"0x1F", false},  {"3.5", false},
        {"12abc", false},      {"1e3", false},       {"--1", false},   {"٣", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TraceableEvent::IsNumeric(S(c.value)), c.numeric) << '"' << c.value << '"';

        TraceableEvent event(S("T"));
        event.SetParameter(S("v"), S(c.value));
        // The value is expected exactly as given, so " 42 " is numeric and keeps its blanks. It
        // can be put in without escaping because no value in the table holds a character that
        // needs it.
        const QString expected = QStringLiteral("\n<event name=\"T\">\n    <param name=\"v\" type=\"%1\" value=\"%2\"/>\n</event>")
                                     .arg(QLatin1String(c.numeric ? "numeric" : "text"), S(c.value));
        EXPECT_EQ(event.ToXml(), expected) << '"' << c.value << '"';
    }
}

// Tab and line breaks have to be written as character references, since an XML reader turns raw
// ones inside an attribute into blanks. The text ends in a literal &amp; to show that its & is
// escaped again and the text not taken for an entity already made.
TEST(EventDocument, EscapedCharactersAndNonAsciiTextSurviveARoundTrip)
{
    const QString tricky = S("a&b<c>d\"e'f\tg\nh\ri é 漢字 😀 ]]> &amp;");
    TraceableEvent event(tricky);
    event.SetParameter(tricky, tricky);
    event.SetParameter(S("line"), S("x\ny"));

    const QString xml = event.ToXml();
    EXPECT_TRUE(xml.contains(S("x&#10;y")));
    EXPECT_TRUE(xml.contains(S("f&#9;g&#10;h&#13;i")));
    EXPECT_TRUE(xml.contains(S("a&amp;b&lt;c&gt;d&quot;e'f")));

    TraceableEvent read{QString{}};
    ASSERT_TRUE(read.FromXml(xml));
    EXPECT_EQ(read.GetName(), tricky);
    EXPECT_EQ(read.GetParameters(), event.GetParameters());
}

// XML 1.0 has no way to carry these characters, not even as references, so the writer puts U+FFFD
// in their place and the document stays readable. The original cannot be recovered. The event
// name, the parameter name and the value are all treated this way.
TEST(EventDocument, CharactersXmlCannotCarryBecomeReplacementCharacters)
{
    const QChar replacement = QChar::ReplacementCharacter;
    const struct
    {
        const char* label;
        QString value;
        QString readBack;
    } cases[] = {
        {"control character", QString::fromLatin1("a\x01z"), S("a") + replacement + S("z")},
        {"NUL", QString(QChar(0)) + S("x"), QString(replacement) + S("x")},
        {"non-character", QString(QChar(0xFFFE)), QString(replacement)},
        {"lone low surrogate", QString(QChar(0xDC00)) + S("x"), QString(replacement) + S("x")},
        {"lone high surrogate", S("x") + QChar(0xD800), S("x") + replacement},
        {"valid pair is kept", S("😀"), S("😀")},
    };
    for (const auto& c : cases) {
        TraceableEvent event(c.value);
        event.SetParameter(c.value, c.value);
        TraceableEvent read{QString{}};
        ASSERT_TRUE(read.FromXml(event.ToXml())) << c.label;
        EXPECT_EQ(read.GetName(), c.readBack) << c.label;
        EXPECT_EQ(read.GetParameters(), (QMap<QString, QString>{{c.readBack, c.readBack}})) << c.label;
    }
}

TEST(EventDocument, Utf8DocumentIsTheTextDocumentEncoded)
{
    const QString tricky = S("a&b<c>d\"e'f\tg\nh\ri \xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80 ]]> &amp;");
    // Picked for the places where a direct UTF-8 writer can go astray: U+07FF and U+0800 lie on
    // either side of the step from two to three bytes, and in D83D D83D DE00 the first unit is
    // alone while the other two form a pair. 3000 signs of < grow to 12000 characters as &lt;.
    const QString values[] = {
        QString(),
        tricky,
        QString::fromLatin1("a\x01z\x7f"),
        QString(QChar(0)) + S("x"),
        QString(QChar(0xFFFE)) + QChar(0xFFFD) + QChar(0x7FF) + QChar(0x800),
        QString(QChar(0xDC00)) + S("x") + QChar(0xD800),
        QString(QChar(0xD83D)) + QChar(0xD83D) + QChar(0xDE00),
        S("125"),
        QString(3000, QLatin1Char('<')), // grows well past the first guess
    };
    for (const QString& value : values) {
        TraceableEvent event(value);
        // Compared before any parameter is set, which covers the self-closing form, and once more
        // below with one text and one numeric parameter.
        EXPECT_EQ(event.ToUtf8Xml(), event.ToXml().toUtf8()) << value.toStdString();
        event.SetParameter(value, value);
        event.SetParameter(S("n"), S("-2147483648"));
        EXPECT_EQ(event.ToUtf8Xml(), event.ToXml().toUtf8()) << value.toStdString();
    }
    EXPECT_EQ(WorkedExample().ToUtf8Xml(), QByteArray(WorkedExampleXml));
}

TEST(EventDocument, FromXmlFailsOnBrokenDocumentsKeepingWhatWasReadBefore)
{
    const QString lines = S(WorkedExampleXml);
    // The example begins with a line break, so its first line is empty. The three lines are that
    // one, the event's start tag and the DATE_TIME parameter, hence one parameter in the table.
    const QString firstThreeLines = lines.section(QLatin1Char('\n'), 0, 2);
    // Reading stops at the second root element, so the name stays A and parameter b is not taken
    // over.
    const QString twoDocuments = TraceableEvent(S("A")).ToXml() + S("\n<event name=\"B\"><param name=\"b\" value=\"2\"/></event>");

    const struct
    {
        const char* label;
        QString xml;
        // An empty name means that the error came before any event was read and the name set
        // beforehand is still there.
        const char* name;
        int parameters;
    } cases[] = {
        {"empty", QString{}, "", 0},
        {"white space only", S(" \n "), "", 0},
        {"cut after its third line", firstThreeLines, "ExportDone", 1},
        {"two documents back to back", twoDocuments, "A", 0},
        {"text after the root", S("<event name=\"A\"/>junk"), "A", 0},
        {"undeclared namespace prefix", S("<x:event name=\"A\"/>"), "", 0},
        {"malformed attribute", S("<event name=A/>"), "", 0},
        {"binary bytes", QString::fromLatin1("\x01\x02<event\x7f\xff", 8), "", 0},
        {"unclosed nesting", S("<event name=\"A\">") + S("<a>").repeated(10000), "A", 0},
        {"undefined entity", S("<event name=\"&bogus;\"/>"), "", 0},
    };
    for (const auto& c : cases) {
        // Reading fills the event as it goes and does not undo it on an error. A caller that gets
        // false must expect a partly filled event.
        TraceableEvent event(S("unchanged"));
        EXPECT_FALSE(event.FromXml(c.xml)) << c.label;
        EXPECT_EQ(event.GetName(), QString::fromUtf8(*c.name ? c.name : "unchanged")) << c.label;
        EXPECT_EQ(event.GetParameters().size(), c.parameters) << c.label;
    }
}

// Reading collects parameters from all event elements into one map, so those of A and B end up
// together while the name is the last one read. A missing parameter name or value counts as empty,
// and an unknown type is ignored.
TEST(EventDocument, FromXmlIsLenientAboutWhatItDoesNotUse)
{
    const struct
    {
        const char* label;
        const char* xml;
        const char* name;
        QMap<QString, QString> parameters;
    } cases[] = {
        {"param without name, value or type",
         "<event name=\"E\"><param value=\"1\"/><param name=\"k\"/><param name=\"t\" type=\"weird\" value=\"v\"/></event>",
         "E", {{S(""), S("1")}, {S("k"), S("")}, {S("t"), S("v")}}},
        {"later duplicate wins", "<event name=\"E\"><param name=\"k\" value=\"1\"/><param name=\"k\" value=\"2\"/></event>",
         "E", {{S("k"), S("2")}}},
        {"events at any depth, the last name wins",
         "<root><event name=\"A\"><param name=\"a\" value=\"1\"/></event><event name=\"B\"><param name=\"b\" value=\"2\"/></event></root>",
         "B", {{S("a"), S("1")}, {S("b"), S("2")}}},
        {"unknown elements, attributes, comments, text and instructions",
         "<?xml version=\"1.0\"?><!-- c --><event name=\"E\" extra=\"x\">text<?pi x?><other a=\"b\"/><param name=\"k\" value=\"v\" more=\"m\"/></event>",
         "E", {{S("k"), S("v")}}},
        {"event without a name", "<event/>", "", {}},
        {"internal entity expands", "<!DOCTYPE event [<!ENTITY e \"ex\">]><event name=\"&e;\"/>", "ex", {}},
    };
    for (const auto& c : cases) {
        TraceableEvent event(S("unchanged"));
        EXPECT_TRUE(event.FromXml(S(c.xml))) << c.label;
        // An event element without a name sets the name to empty. That differs from a document
        // that fails before its event, where "unchanged" stays.
        EXPECT_EQ(event.GetName(), S(c.name)) << c.label;
        EXPECT_EQ(event.GetParameters(), c.parameters) << c.label;
    }
}

TEST(EventDocument, EntityExpansionBombIsRefused)
{
    QString doctype = S("<!DOCTYPE event [<!ENTITY a0 \"xxxxxxxxxx\">");
    // Each entity repeats the one before it ten times: a0 has 10 characters, a1 has 100, and a9
    // would have 10 to the power of 10.
    for (int i = 1; i < 10; ++i)
        doctype += QStringLiteral("<!ENTITY a%1 \"%2\">").arg(i).arg(QStringLiteral("&a%1;").arg(i - 1).repeated(10));
    doctype += S("]>");
    TraceableEvent event(S("unchanged"));
    EXPECT_FALSE(event.FromXml(doctype + S("<event name=\"&a9;\"/>")));
    // The failure must also come early: the name may not have taken up a large part of the
    // expansion by then.
    EXPECT_LT(event.GetName().size(), 1000000);
}

} // namespace
