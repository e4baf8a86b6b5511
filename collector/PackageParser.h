#pragma once

#include "collector/Package.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

namespace Norvex::Collector {

// Reads a package body: an XML declaration, one "package" element with its "tracker"
// attribute, and inside it event documents ("event" with "param" children). Anything else
// is refused, so a regression in the sender's output shows up here instead of being stored.
class PackageParser
{
public:
    // True when `body` is a well-formed package; then Result() holds it. Otherwise Error()
    // says what was wrong and where.
    bool Parse(const QByteArray& body);
    // The same with the general XML reader alone, never the quicker scanner of the shape
    // senders write; what the scanner takes must come out the same from here.
    bool ParseGenerally(const QByteArray& body);

    const Package& Result() const { return m_package; }
    // Gives the parsed events the sender's ids, from the comma-separated list of its
    // "X-Norvex-Event-Ids" header. A list that does not hold one well-formed id for every
    // event, in order, is not used: the events stay without ids. True when they got them.
    bool TakeEventIds(const std::string& list);
    // Whether `id` can be an id of ours: 1 to 64 lower-case hexadecimal digits.
    static bool IsId(std::string_view id);
    const QString& Error() const { return m_error; }

private:
    bool Fail(const QString& error);
    // What both readers check first: a body of valid UTF-8 text; false after Fail().
    bool Acceptable(const QByteArray& body, QString& text);
    bool Read(const QString& text);

    Package m_package;
    QString m_error;
};

} // namespace Norvex::Collector
