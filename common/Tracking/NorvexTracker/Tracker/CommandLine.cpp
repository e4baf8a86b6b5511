/*
 * Turns the init and proxy records into a flat list of strings and back, so that they can travel
 * as program arguments. The positional entries carry no names: each >> must take the fields in
 * exactly the order its << appended them. Values outside that fixed layout are written by
 * SenderOptionEntries and come back through ReadSenderOptions.
 */
#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"

namespace Norvex::Tracking {

namespace {

// These counts must match the takeFirst calls in the >> operators, because takeFirst must not run
// on an empty list.
constexpr int InitParamsEntries = 7;
constexpr int ProxySettingsEntries = 4;

const QString CaBundleOption = QStringLiteral("NXSM_CA_BUNDLE=");
const QString CacheLimitOption = QStringLiteral("NXSM_CACHE_LIMIT=");

} // namespace

QStringList& operator<<(QStringList& list, const NorvexSoftwareStatisticsInitParams& params)
{
    list << params.productKey << params.productName << params.productVendor << params.productVersion
         << params.productPackage << params.userIdMd5 << params.userIdSha1;
    return list;
}

QStringList& operator<<(QStringList& list, const NorvexProxySettings& proxy)
{
    list << proxy.scheme << proxy.host << QString::number(proxy.reservedFlag ? 1 : 0)
         << QString::number(proxy.port);
    return list;
}

QStringList& operator>>(QStringList& list, NorvexSoftwareStatisticsInitParams& params)
{
    // The length is checked before the first field is taken, so a record is never half filled.
    // Emptying the list also makes a following read of the proxy record fail.
    if (list.size() < InitParamsEntries) {
        list.clear();
        return list;
    }
    params.productKey = list.takeFirst();
    params.productName = list.takeFirst();
    params.productVendor = list.takeFirst();
    params.productVersion = list.takeFirst();
    params.productPackage = list.takeFirst();
    params.userIdMd5 = list.takeFirst();
    params.userIdSha1 = list.takeFirst();
    return list;
}

QStringList& operator>>(QStringList& list, NorvexProxySettings& proxy)
{
    if (list.size() < ProxySettingsEntries) {
        list.clear();
        return list;
    }
    proxy.scheme = list.takeFirst();
    proxy.host = list.takeFirst();
    // Text that is not a number gives 0, so a bad flag reads as false and a bad port as 0.
    proxy.reservedFlag = list.takeFirst().toInt(nullptr, 10) != 0;
    proxy.port = list.takeFirst().toInt(nullptr, 10);
    return list;
}

QStringList SenderOptionEntries(const NorvexSoftwareStatisticsInitParams& params,
                                const NorvexProxySettings& proxy)
{
    QStringList entries;
    if (!proxy.caBundle.isEmpty())
        entries << CaBundleOption + proxy.caBundle;
    if (params.cacheLimit != NorvexSoftwareStatisticsInitParams::DefaultCacheLimit)
        entries << CacheLimitOption + QString::number(params.cacheLimit);
    return entries;
}

void ReadSenderOptions(const QStringList& entries,
                       NorvexSoftwareStatisticsInitParams& params,
                       NorvexProxySettings& proxy)
{
    for (const QString& entry : entries) {
        if (entry.startsWith(CaBundleOption)) {
            // Cut at the prefix length, so the value may itself contain "=".
            proxy.caBundle = entry.mid(CaBundleOption.size());
        } else if (entry.startsWith(CacheLimitOption)) {
            bool ok = false;
            const int limit = entry.mid(CacheLimitOption.size()).toInt(&ok, 10);
            // A limit such as "-1" or "12x" is skipped and the earlier value stays; of two valid
            // entries the later one wins.
            if (ok && limit >= 0)
                params.cacheLimit = limit;
        }
    }
}

QStringList ArgumentsToList(int argc, char* argv[])
{
    QStringList list;
    for (int i = 1; i < argc; ++i)
        list << QString::fromUtf8(argv[i]);
    return list;
}

QString ProductVersionString(const Norvex::Core::Version& version)
{
    return Norvex::Util::VersionToString(Norvex::Core::Util::ShrinkVersion(version, 4),
                                         Norvex::Core::Util::DetailBuild, QStringLiteral("."));
}

QString TrackerVersionString()
{
    return QStringLiteral("1.0.0.0");
}

} // namespace Norvex::Tracking
