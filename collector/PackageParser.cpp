/*
 * Turns the bytes of a request body into a Package, or into an error text with an empty Package.
 * Acceptable() clears the last outcome and decodes the body; Parse() then tries the scanner on the
 * raw bytes and, when that declines, runs Read() on the decoded text. Read() walks the XML tokens
 * with a depth counter and fills m_package as it goes, so a refusal on its way has to pass through
 * Fail(), which empties it again. TakeEventIds() works on the events already held and therefore
 * belongs after a successful parse.
 */
#include "collector/PackageParser.h"

#include "collector/PackageScanner.h"

#include <QXmlStreamReader>

namespace Norvex::Collector {

namespace {

const QString PackageElement = QStringLiteral("package");
const QString EventElement = QStringLiteral("event");
const QString ParamElement = QStringLiteral("param");
const QString TrackerAttribute = QStringLiteral("tracker");
const QString NameAttribute = QStringLiteral("name");
const QString TypeAttribute = QStringLiteral("type");
const QString ValueAttribute = QStringLiteral("value");

bool IsKnownType(const QString& type)
{
    return type == QLatin1String("numeric") || type == QLatin1String("text");
}

} // namespace

// Returns false so that a caller can leave with `return Fail(...)`. Dropping the package here
// keeps events read before the fault from showing up in Result().
bool PackageParser::Fail(const QString& error)
{
    m_package = Package();
    m_error = error;
    return false;
}

// On success `text` holds the decoded body for Read(); the scanner works on the bytes themselves
// and relies on the UTF-8 check made here.
bool PackageParser::Acceptable(const QByteArray& body, QString& text)
{
    m_package = Package();
    m_error.clear();

    if (body.isEmpty())
        return Fail(QStringLiteral("the body is empty"));
    // Tested before decoding, because fromUtf8() drops a leading mark: the round trip below would
    // then differ and blame the encoding instead.
    if (body.startsWith("\xEF\xBB\xBF"))
        return Fail(QStringLiteral("the body starts with a byte-order mark"));

    // Decode strictly first: the XML reader would quietly replace broken sequences, and a
    // value that arrived damaged must not be stored as if it were what the host sent.
    // A broken sequence decodes to a replacement character, so only valid UTF-8 round-trips.
    text = QString::fromUtf8(body.constData(), body.size());
    // For example, a lone byte 0xff decodes to U+FFFD, which encodes to three bytes and so differs
    // from the body. A U+FFFD the sender really wrote comes back as the same three bytes and
    // passes.
    if (text.toUtf8() != body)
        return Fail(QStringLiteral("the body is not valid UTF-8"));
    return true;
}

bool PackageParser::Parse(const QByteArray& body)
{
    QString text;
    if (!Acceptable(body, text))
        return false;
    // The general reader takes ten times as long as the package's write; most bodies have
    // the senders' shape, which the scanner reads, and it leaves every other to the reader.
    return PackageScanner::Scan(body, m_package) || Read(text);
}

// Shares Acceptable() with Parse(), so both refuse the same bodies before any XML is read.
bool PackageParser::ParseGenerally(const QByteArray& body)
{
    QString text;
    return Acceptable(body, text) && Read(text);
}

bool PackageParser::Read(const QString& text)
{
    m_package = Package();
    QXmlStreamReader reader(text);
    // The number of elements open around the current token: 0 outside the package, 1 in it, 2 in
    // an event, 3 in a param. A start tag is judged by the depth before it is counted.
    int depth = 0;
    bool sawPackage = false;
    // An offset into `text` in UTF-16 units, not a byte position in the body.
    qint64 contentStart = 0;

    const auto where = [&reader]() { return QStringLiteral(" (line %1)").arg(reader.lineNumber()); };

    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            // The reader reports StartDocument even without a declaration; an empty version is how
            // its absence shows.
            if (reader.documentVersion().isEmpty())
                return Fail(QStringLiteral("the body has no XML declaration"));
            // The reader is given text already decoded, so the declared encoding has no effect on
            // it and must be compared here. Leaving it out is accepted, since XML then defaults to
            // UTF-8, and "UTF-8" passes as well as "utf-8".
            if (!reader.documentEncoding().isEmpty()
                && reader.documentEncoding().compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0)
                return Fail(QStringLiteral("the XML declaration names the encoding %1; packages are UTF-8")
                                .arg(reader.documentEncoding().toString()));
            break;
        case QXmlStreamReader::DTD:
            return Fail(QStringLiteral("a document type declaration is not allowed in a package"));
        case QXmlStreamReader::StartElement: {
            const QString element = reader.qualifiedName().toString();
            const QXmlStreamAttributes attributes = reader.attributes();
            if (depth == 0) {
                if (element != PackageElement)
                    return Fail(QStringLiteral("the root element is <%1>, not <package>").arg(element));
                if (!attributes.hasAttribute(TrackerAttribute))
                    return Fail(QStringLiteral("the package element has no \"tracker\" attribute"));
                m_package.tracker = attributes.value(TrackerAttribute).toString();
                // The start tag has just been read, so the offset lies right behind its '>'.
                contentStart = reader.characterOffset();
                sawPackage = true;
            } else if (depth == 1) {
                if (element != EventElement)
                    return Fail(QStringLiteral("unexpected element <%1> in the package").arg(element) + where());
                if (!attributes.hasAttribute(NameAttribute))
                    return Fail(QStringLiteral("an event without a \"name\" attribute") + where());
                m_package.events.push_back(PackageEvent{attributes.value(NameAttribute).toString(), {}});
            } else if (depth == 2) {
                if (element != ParamElement)
                    return Fail(QStringLiteral("unexpected element <%1> in an event").arg(element) + where());
                // The first attribute missing, in the order name, type, value, is the one the
                // error names.
                for (const QString& attribute : {NameAttribute, TypeAttribute, ValueAttribute}) {
                    if (!attributes.hasAttribute(attribute))
                        return Fail(QStringLiteral("a param without a \"%1\" attribute").arg(attribute) + where());
                }
                PackageParam param{attributes.value(NameAttribute).toString(),
                                   attributes.value(TypeAttribute).toString(),
                                   attributes.value(ValueAttribute).toString()};
                if (!IsKnownType(param.type))
                    return Fail(QStringLiteral("a param of the unknown type \"%1\"").arg(param.type) + where());
                // back() is valid: depth 2 is reached only through an event start tag, which has
                // pushed its event.
                m_package.events.back().params.push_back(std::move(param));
            } else {
                return Fail(QStringLiteral("unexpected element <%1> inside a param").arg(element) + where());
            }
            ++depth;
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            if (depth == 0) {
                // The documents are what lies between the package's start and end tags.
                const qint64 end = reader.characterOffset();
                // `end` lies just behind the end tag's '>', so searching backwards finds that
                // tag's own "</". With `end` at 200 and "</package>" of 10 characters, the search
                // starts at 199 and gives 190.
                qint64 endTag = text.lastIndexOf(QLatin1String("</"), static_cast<int>(end) - 1);
                if (endTag < contentStart)
                    endTag = contentStart; // a self-closing package element
                // Encoded again because the size is in UTF-8 bytes, as the scanner counts it: an
                // "é" is one unit in `text` but adds 2 here.
                m_package.documentsBytes =
                    QStringView(text).mid(static_cast<int>(contentStart), static_cast<int>(endTag - contentStart)).toUtf8().size();
            }
            break;
        case QXmlStreamReader::Characters:
            // Indentation and line breaks between elements also arrive as Characters and are let
            // through.
            if (!reader.isWhitespace())
                return Fail(QStringLiteral("unexpected text in the package") + where());
            break;
        default:
            // Comments and processing instructions carry nothing a package needs.
            break;
        }
    }

    // An XML error also makes atEnd() true, so broken or cut-off bodies leave the loop normally
    // and are caught here, perhaps with events already collected.
    if (reader.hasError())
        return Fail(QStringLiteral("not well-formed XML at line %1, column %2: %3")
                        .arg(reader.lineNumber())
                        .arg(reader.columnNumber())
                        .arg(reader.errorString()));
    if (!sawPackage)
        return Fail(QStringLiteral("the body holds no package element"));
    if (m_package.events.empty())
        return Fail(QStringLiteral("the package holds no event"));
    return true;
}

bool PackageParser::IsId(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The ids are gathered in a local list and handed out after the last test, so a refused list
// changes no event. Ids are matched to events by position; repeated ids are not looked for.
bool PackageParser::TakeEventIds(const std::string& list)
{
    if (list.empty())
        return false;
    std::vector<QString> ids;
    ids.reserve(m_package.events.size());
    std::size_t start = 0;
    // `<=` lets a trailing comma yield one more, empty id, which IsId() refuses: for "ab," the
    // second round starts at 3, the size. For "ab" the start becomes 3, past the size of 2, and
    // the loop ends.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string_view id = std::string_view(list).substr(start, end - start);
        // Testing the count before adding stops a long list at the first id too many.
        if (!IsId(id) || ids.size() >= m_package.events.size())
            return false;
        // IsId() has let through ASCII alone, so the Latin-1 conversion is exact.
        ids.push_back(QString::fromLatin1(id.data(), static_cast<int>(id.size())));
        start = end + 1;
    }
    // Too few ids: two for three events would leave open which event has none.
    if (ids.size() != m_package.events.size())
        return false;
    for (std::size_t i = 0; i < ids.size(); ++i)
        m_package.events[i].id = ids[i];
    return true;
}

} // namespace Norvex::Collector
