#pragma once

#include "NorvexTrackerExport.h"

#include <QString>

#include <initializer_list>
#include <string>
#include <vector>

namespace Norvex::Core {

// A version number: a list of unsigned components, most significant first.
class Version
{
public:
    Version() = default;
    Version(std::initializer_list<unsigned int> components) : m_components(components) {}
    explicit Version(std::vector<unsigned int> components) : m_components(std::move(components)) {}

    const std::vector<unsigned int>& Components() const { return m_components; }
    bool operator==(const Version& other) const { return m_components == other.m_components; }
    bool operator!=(const Version& other) const { return !(*this == other); }

private:
    std::vector<unsigned int> m_components;
};

namespace Util {

// How many components VersionToString writes.
enum VersionToStringDetail
{
    DetailMajor = 1,
    DetailMinor = 2,
    DetailPatch = 3,
    DetailBuild = 4,
};

// Splits `text` on `separator`; a part that is not a decimal number reads as 0, empty text
// gives no components.
NORVEXTRACKER_EXPORT Version VersionFromString(const std::string& text, const std::string& separator);

// The first `count` components of `version`.
NORVEXTRACKER_EXPORT Version ShrinkVersion(const Version& version, int count);

} // namespace Util
} // namespace Norvex::Core

namespace Norvex::Util {

// Exactly `detail` components (1 to 4), missing ones written as 0: "2.1" gives "2.1.0.0".
NORVEXTRACKER_EXPORT QString VersionToString(const Norvex::Core::Version& version,
                                             Norvex::Core::Util::VersionToStringDetail detail,
                                             const QString& separator);

} // namespace Norvex::Util
