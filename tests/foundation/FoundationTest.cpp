/*
 * Tests the small building blocks of the foundation library: version parsing and formatting,
 * digests, the default SSL choice, reference counting and the lookup of program files. Most tests
 * compare results with fixed values. The lookup tests work on real files and on a registry that is
 * shared by the whole process, so they use a component name nothing else should have and clear it
 * at the end.
 */
#include "foundation/AppLocations.h"
#include "foundation/Digest.h"
#include "foundation/IRefCountable.h"
#include "foundation/RefCountImpl.h"
#include "foundation/SslUsage.h"
#include "foundation/Version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

using namespace Norvex;

namespace {

TEST(Version, FromStringSplitsAndReadsNonNumbersAsZero)
{
    // A component must be a plain number that fits in 32 bits: 4294967295 is kept, while
    // 4294967296 and the " 1" with its leading space become 0. An empty separator splits nothing,
    // so "1.2" is read as one component that is not a number.
    const struct
    {
        const char* text;
        const char* separator;
        std::vector<unsigned int> components;
    } cases[] = {
        {"2.1.0.5", ".", {2, 1, 0, 5}},
        {"", ".", {}},
        {"7", ".", {7}},
        {"1.x.3", ".", {1, 0, 3}},
        {"1..2", ".", {1, 0, 2}},
        {" 1.2", ".", {0, 2}},
        {"4294967295.4294967296", ".", {4294967295u, 0}},
        {"1-2-3", "-", {1, 2, 3}},
        {"1.2", "", {0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Core::Util::VersionFromString(c.text, c.separator).Components(), c.components) << c.text;
}

TEST(Version, ShrinkAndToStringWriteExactlyTheRequestedComponents)
{
    const Core::Version v{1, 2, 3, 4, 5};
    EXPECT_EQ(Core::Util::ShrinkVersion(v, 4), (Core::Version{1, 2, 3, 4}));
    // Asking for more components than there are adds none, and a negative count gives an empty
    // version.
    EXPECT_EQ(Core::Util::ShrinkVersion(v, 9), v);
    EXPECT_EQ(Core::Util::ShrinkVersion(v, -1), Core::Version{});

    const Core::Version two{2, 1};
    // Unlike shrinking, writing pads with zeros up to the requested detail.
    EXPECT_EQ(Util::VersionToString(two, Core::Util::DetailBuild, "."), QStringLiteral("2.1.0.0"));
    EXPECT_EQ(Util::VersionToString(two, Core::Util::DetailMajor, "."), QStringLiteral("2"));
    EXPECT_EQ(Util::VersionToString(v, Core::Util::DetailPatch, "-"), QStringLiteral("1-2-3"));
}

TEST(Digest, LowerCaseHexOfUtf8Bytes)
{
    EXPECT_EQ(Util::MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Util::MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Util::SHA1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Util::SHA1(std::string("a\0b", 3)).size(), 40u);
}

TEST(SslUsage, FollowsTheBuildOption)
{
    EXPECT_EQ(Util::GetDefaultSslUsage(), NORVEX_TEST_DEFAULT_SSL != 0);
}

// Counts through RefCountImpl and reports its own destruction through a flag that must outlive it.
// The protected destructor keeps outside code from deleting it or putting it on the stack, so
// Release is the way to end it.
class Counted : public virtual IRefCountable
{
public:
    explicit Counted(bool* destroyed) : m_destroyed(destroyed) {}
    unsigned int AddRef() const override { return m_count.AddRefImpl(); }
    unsigned int GetRefCount() const override { return m_count.GetRefCountImpl(); }
    unsigned int Release() const override
    {
        // The count is kept in a local because m_count is gone after the delete.
        const unsigned int left = m_count.ReleaseImpl();
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~Counted() override { *m_destroyed = true; }

private:
    RefCountImpl m_count;
    bool* m_destroyed;
};

TEST(RefCount, IntrusivePointerDestroysWithTheLastReference)
{
    bool destroyed = false;
    {
        // The new object starts at zero and the pointer adds the first reference, hence 1.
        boost::intrusive_ptr<IRefCountable> first(new Counted(&destroyed));
        EXPECT_EQ(first->GetRefCount(), 1u);
        {
            boost::intrusive_ptr<IRefCountable> second = first;
            EXPECT_EQ(first->GetRefCount(), 2u);
        }
        EXPECT_EQ(first->GetRefCount(), 1u);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);

    RefCountImpl original;
    original.AddRefImpl();
    // The count belongs to the object, not to its value, so a copy starts at 0 although the
    // original holds one reference.
    const RefCountImpl copy(original);
    EXPECT_EQ(copy.GetRefCountImpl(), 0u);
}

TEST(AppLocations, RegisteredExecutableWinsAndMissingGivesEmpty)
{
    const auto& locations = Core::AppLocations::GetLocations();
    EXPECT_TRUE(locations.ResolveComponent("NoSuchNorvexComponent").empty());

    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("Tool"));
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // Not executable yet: not taken.
    Core::AppLocations::RegisterComponent("NoSuchNorvexComponent", program.toStdString());
    EXPECT_TRUE(locations.ResolveComponent("NoSuchNorvexComponent").empty());

    // The owner's execute permission is the only thing that changes, and the earlier registration
    // now resolves without being repeated.
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    EXPECT_EQ(locations.ResolveComponent("NoSuchNorvexComponent").utf8string(), program.toStdString());
    EXPECT_EQ(locations.ResolveExecutable(ioPath(program.toStdString())).utf8string(), program.toStdString());

    // A directory of that name is not a program.
    Core::AppLocations::RegisterComponent("NoSuchNorvexComponent", dir.path().toStdString());
    EXPECT_TRUE(locations.ResolveComponent("NoSuchNorvexComponent").empty());

    // An empty path takes the registration back, so no path into the temporary directory outlives
    // this test.
    Core::AppLocations::RegisterComponent("NoSuchNorvexComponent", "");
    EXPECT_TRUE(locations.ResolveComponent("NoSuchNorvexComponent").empty());
}

TEST(AppLocations, FindsAProgramBesideTheRunningExecutable)
{
    // Both values come from the running application, so this needs a QCoreApplication whose name
    // matches its executable's file name.
    const std::string self = QDir(QCoreApplication::applicationDirPath()).filePath(QCoreApplication::applicationName()).toStdString();
    const std::string name = QCoreApplication::applicationName().toStdString();
    EXPECT_EQ(Core::AppLocations::GetLocations().ResolveComponent(name).utf8string(), self);
}

} // namespace
