/*
 * Converts version numbers between text and lists of unsigned components. Parsing has no failure
 * result: an unreadable part becomes 0 and keeps its place, so later components do not shift.
 * Shortening and printing check the list's size before reading from it.
 */
#include "foundation/Version.h"

#include <QStringList>

#include <algorithm>
#include <limits>

namespace Norvex::Core::Util {

namespace {

unsigned int ComponentFromText(const std::string& part)
{
    if (part.empty())
        return 0;
    unsigned long long value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned int>(c - '0');
        // Checked after each digit, so the wider `value` cannot wrap first. With a 32-bit unsigned
        // int, 4294967295 is kept and 4294967296 gives 0.
        if (value > std::numeric_limits<unsigned int>::max())
            return 0;
    }
    return static_cast<unsigned int>(value);
}

} // namespace

Version VersionFromString(const std::string& text, const std::string& separator)
{
    std::vector<unsigned int> components;
    if (text.empty())
        return Version(components);
    if (separator.empty())
        return Version({ComponentFromText(text)});

    std::string::size_type begin = 0;
    while (true) {
        const auto end = text.find(separator, begin);
        // For the last part `end` is npos, and the huge length makes substr take the rest. With
        // "." as separator, "2..1" gives 2, 0, 1 and "2.1." gives 2, 1, 0.
        components.push_back(ComponentFromText(text.substr(begin, end - begin)));
        if (end == std::string::npos)
            break;
        begin = end + separator.size();
    }
    return Version(std::move(components));
}

Version ShrinkVersion(const Version& version, int count)
{
    const auto& all = version.Components();
    // A negative count gives no components, one too large gives them all.
    const auto keep = static_cast<std::size_t>(std::clamp<int>(count, 0, static_cast<int>(all.size())));
    return Version(std::vector<unsigned int>(all.begin(), all.begin() + keep));
}

} // namespace Norvex::Core::Util

namespace Norvex::Util {

QString VersionToString(const Norvex::Core::Version& version,
                        Norvex::Core::Util::VersionToStringDetail detail,
                        const QString& separator)
{
    const int count = std::clamp(static_cast<int>(detail), 1, 4);
    const auto& components = version.Components();
    QStringList parts;
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<std::size_t>(i);
        parts << QString::number(index < components.size() ? components[index] : 0u);
    }
    return parts.join(separator);
}

} // namespace Norvex::Util
