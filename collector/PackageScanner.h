#pragma once

#include "collector/Package.h"

#include <QByteArray>

namespace Norvex::Collector {

// Reads the shape senders write, byte by byte, about ten times faster than a general XML
// reader: the declaration `<?xml version="1.0" encoding="utf-8"?>`, one "package" element,
// events with their parameters, whitespace between them, attribute values with the
// predefined and numeric character references. Whatever lies outside that shape (comments,
// other elements, a missing attribute, anything not well-formed) it does not judge: it says
// no, and the caller reads the body with the general reader, which explains what is wrong.
// For every body it takes, the result is the one the general reader gives.
class PackageScanner
{
public:
    // True when `body`, already known to be valid UTF-8, has the shape and `package` holds it.
    static bool Scan(const QByteArray& body, Package& package);
};

} // namespace Norvex::Collector
