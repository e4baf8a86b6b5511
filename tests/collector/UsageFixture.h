#pragma once

#include "collector/StatisticsStore.h"

#include <cstddef>
#include <string>
#include <vector>

// A few users of two products over three weeks, as the usage views see them: a backlog that
// arrived days after it happened, an event with no user, a user in two versions on one day,
// exceptions with and without a user, an event sent again with its id, an event whose
// DATE_TIME is no date, and a parameter some events lack.
class UsageFixture
{
public:
    // Stores the fixture's packages, each alone, or in writes of `batches` packages in order;
    // false (with the store's error) when one is refused.
    static bool Load(Norvex::Collector::StatisticsStore& store, std::string& error,
                     const std::vector<std::size_t>& batches = {});
    // Stores the packages in one write, their rows made ahead as the server's threads make them.
    static bool StoreBatch(Norvex::Collector::StatisticsStore& store,
                           const std::vector<Norvex::Collector::PackageReceipt>& receipts,
                           const std::vector<Norvex::Collector::Package>& packages);
    // Every usage view under a few filters, one line per row, for comparing stores.
    static std::string Views(Norvex::Collector::StatisticsStore& store);
    // What Views gives, worked out by hand from the fixture.
    static const char* const Expected;
};
