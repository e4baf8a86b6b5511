// Any request body: the collector's package reader never crashes, reads a body alike whatever
// it read before, reads it as the general XML reader alone does (its quick scanner of the
// senders' shape changes no result), accepts only valid UTF-8 (a damaged value is never
// stored), and what it accepts is a package it reads back the same after writing it out again.
#include "collector/PackageParser.h"

#include <QXmlStreamWriter>

#include <cstdint>
#include <cstdlib>

using Norvex::Collector::Package;
using Norvex::Collector::PackageEvent;
using Norvex::Collector::PackageParser;

namespace {

// Writes the tracker, events and params as attributes in the order they are stored. documentsBytes
// has no place in the output, so Same leaves it out, and the fuzz target compares it only between
// readers of the same body.
QByteArray Write(const Package& package)
{
    QByteArray body;
    QXmlStreamWriter writer(&body);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("package"));
    writer.writeAttribute(QStringLiteral("tracker"), package.tracker);
    for (const auto& event : package.events) {
        writer.writeStartElement(QStringLiteral("event"));
        writer.writeAttribute(QStringLiteral("name"), event.name);
        for (const auto& param : event.params) {
            writer.writeStartElement(QStringLiteral("param"));
            writer.writeAttribute(QStringLiteral("name"), param.name);
            writer.writeAttribute(QStringLiteral("type"), param.type);
            writer.writeAttribute(QStringLiteral("value"), param.value);
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }
    // Also closes the package element, which gets no writeEndElement of its own.
    writer.writeEndDocument();
    return body;
}

// Order counts: equal events in another order make two packages different. The sizes are compared
// before each loop, which keeps the index into b within range.
bool Same(const Package& a, const Package& b)
{
    if (a.tracker != b.tracker || a.events.size() != b.events.size())
        return false;
    for (std::size_t i = 0; i < a.events.size(); ++i) {
        const auto& x = a.events[i];
        const auto& y = b.events[i];
        if (x.name != y.name || x.params.size() != y.params.size())
            return false;
        for (std::size_t j = 0; j < x.params.size(); ++j) {
            if (x.params[j].name != y.params[j].name || x.params[j].type != y.params[j].type
                || x.params[j].value != y.params[j].value)
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Wraps the fuzzer's bytes without copying them, so body must not be used once this call has
    // returned.
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    PackageParser parser;
    const bool accepted = parser.Parse(body);
    PackageParser reused;
    // The first Parse fills the reader with one event named Before and has to succeed. The order
    // of the conditions matters: Error and Result are compared only after the second Parse has
    // read the body under test.
    if (!reused.Parse(Write(Package{QStringLiteral("1.0"), {PackageEvent{QStringLiteral("Before"), {}}}, 0}))
        || reused.Parse(body) != accepted || reused.Error() != parser.Error()
        || !Same(reused.Result(), parser.Result()) || reused.Result().documentsBytes != parser.Result().documentsBytes)
        std::abort();
    PackageParser general;
    if (general.ParseGenerally(body) != accepted || general.Error() != parser.Error()
        || !Same(general.Result(), parser.Result()) || general.Result().documentsBytes != parser.Result().documentsBytes)
        std::abort();
    if (!accepted) {
        // A refusal needs a reason and leaves no events behind, so a body that breaks off halfway
        // hands over nothing.
        if (parser.Error().isEmpty() || !parser.Result().events.empty())
            std::abort();
        return 0;
    }
    // Decoding replaces a malformed sequence by U+FFFD, so encoding again gives other bytes: a
    // lone FF comes back as EF BF BD and differs from the body.
    if (!parser.Error().isEmpty() || QString::fromUtf8(body.constData(), body.size()).toUtf8() != body)
        std::abort();
    const Package& package = parser.Result();
    if (package.events.empty() || package.documentsBytes < 0 || package.documentsBytes > body.size())
        std::abort();
    for (const auto& event : package.events) {
        for (const auto& param : event.params) {
            if (param.type != QLatin1String("text") && param.type != QLatin1String("numeric"))
                std::abort();
        }
    }
    PackageParser again;
    // Only the content is compared here, because the rewritten body may differ in length from the
    // one that came in.
    if (!again.Parse(Write(package)) || !Same(package, again.Result()))
        std::abort();
    return 0;
}
