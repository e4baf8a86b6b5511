#pragma once

#include "foundation/TrackingConsent.h"

#include <QString>

#include <cstdint>

namespace Norvex::Tracking {

// What the statistics machinery knows about the product.
struct NorvexSoftwareStatisticsInitParams
{
    enum SendMode : std::int32_t
    {
        Lazy = 0,
        Instant = 1,
    };

    enum WaitForSend : std::int32_t
    {
        Wait = 0,
        NoWait = 1,
    };

    QString productKey;
    QString productName;
    QString moduleName;
    QString productVendor;
    QString productVersion;
    QString productPackage;
    QString userIdMd5;
    QString userIdSha1;
    SendMode sendMode = Lazy;
    std::int32_t reservedMode = 1;
    // Documents one cache folder may hold before the oldest are dropped; 0: no limit.
    static constexpr std::int32_t DefaultCacheLimit = 10000;
    std::int32_t cacheLimit = DefaultCacheLimit;
    TrackingConsent consent = TrackingConsent::Given;
};

} // namespace Norvex::Tracking
