/*
 * Fills a statistics store with five small packages and writes what its usage queries return as
 * plain text, in the form of the Expected text. Load stores the packages one at a time or in
 * batches of given sizes, which StoreBatch prepares and writes. Views then runs the same queries
 * under four filters and prints a line per row. Packages, the line formats in Views and Expected
 * depend on each other, so a change to one needs a matching change in the others.
 */
#include "UsageFixture.h"

#include <QStringList>

#include <algorithm>
#include <memory>
#include <sstream>

using namespace Norvex::Collector;

namespace {

PackageEvent Event(const char* name, const char* huid, const char* dateTime,
                   std::initializer_list<std::pair<const char*, const char*>> params = {}, const char* id = "")
{
    PackageEvent event;
    event.name = QString::fromUtf8(name);
    event.params.push_back(PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QString::fromUtf8(dateTime)});
    // An event without a user has no HUID parameter at all. It still counts as an event:
    // 2024-05-01 has two events but one user, u2.
    if (*huid)
        event.params.push_back(PackageParam{QStringLiteral("HUID"), QStringLiteral("text"), QString::fromUtf8(huid)});
    // Being in each event, PRODUCT_NAME is listed in Expected among the parameters of each name;
    // DATE_TIME and HUID are not listed there.
    event.params.push_back(PackageParam{QStringLiteral("PRODUCT_NAME"), QStringLiteral("text"), QStringLiteral("Fixture")});
    for (const auto& [param, value] : params)
        event.params.push_back(PackageParam{QString::fromUtf8(param), QStringLiteral("text"), QString::fromUtf8(value)});
    event.id = QString::fromLatin1(id);
    return event;
}

struct FixturePackage
{
    const char* receivedAt;
    const char* key;
    const char* version;
    std::vector<PackageEvent> events;
};

// Carried by the two events that the first and third packages share, which makes the second
// delivery a repeat. The other events have an empty id, and none of them is dropped.
const char IdExport[] = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const char IdException[] = "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2";

// The packages hold 18 events, two of them repeats, so the unfiltered views add up to 16: 5
// AppException, 6 AppStart and 5 Export. u1 appears under both products and both alpha versions,
// which makes new users and retention depend on the filter.
std::vector<FixturePackage> Packages()
{
    return {
        // Delivered a day after the first events happened: they count on 2024-04-30.
        {"2024-05-01T10:00:00.000Z",
         "alpha",
         "1.0",
         {Event("AppStart", "u1", "2024-04-30T09:00:00"),
          Event("Export", "u1", "2024-04-30T09:05:00", {{"format", "mp4"}}, IdExport),
          Event("AppException", "u1", "2024-04-30T09:06:00", {{"what", "disk full"}, {"BUILD_NAME", "b7"}}, IdException),
          Event("Export", "u2", "2024-05-01T08:00:00", {{"format", "jpeg"}}),
          Event("Export", "", "2024-05-01T08:30:00", {{"format", "mp4"}})}},
        {"2024-05-07T12:00:00.000Z",
         "alpha",
         "2.0",
         {Event("AppStart", "u1", "2024-05-07T10:00:00"), Event("Export", "u1", "2024-05-07T10:01:00"),
          Event("AppException", "u3", "2024-05-07T11:00:00", {{"what", "disk full"}}),
          Event("AppException", "u3", "2024-05-07T11:01:00", {{"what", "null pointer"}}),
          Event("AppException", "u1", "2024-05-07T11:02:00", {{"what", "null pointer"}}),
          Event("AppException", "", "2024-05-07T11:03:00", {{"what", "null pointer"}})}},
        // Two events of the first package sent again: counted once.
        {"2024-05-07T12:00:01.000Z",
         "alpha",
         "1.0",
         {Event("Export", "u1", "2024-04-30T09:05:00", {{"format", "mp4"}}, IdExport),
          Event("AppException", "u1", "2024-04-30T09:06:00", {{"what", "disk full"}, {"BUILD_NAME", "b7"}}, IdException),
          Event("Export", "u2", "2024-05-08T09:00:00", {{"format", "mp4"}}),
          Event("AppStart", "u2", "2024-05-07T13:00:00")}},
        {"2024-05-14T00:00:00.000Z",
         "beta",
         "1.0",
         {Event("AppStart", "u4", "2024-05-14T08:00:00"), Event("AppStart", "u1", "2024-05-13T23:00:00")}},
        // No date in DATE_TIME: the day it arrived.
        {"2024-05-15T03:00:00.000Z", "alpha", "1.0", {Event("AppStart", "u3", "garbage")}},
    };
}

// An empty key leaves productKey at its default, which does not limit the product: the filter
// named all reports alpha and beta. An empty time leaves that end open.
EventFilter Filter(const char* key, const char* from, const char* to)
{
    EventFilter filter;
    if (*key)
        filter.productKey = QString::fromLatin1(key);
    filter.from = QString::fromLatin1(from);
    filter.to = QString::fromLatin1(to);
    return filter;
}

} // namespace

// receipts must be at least as long as packages, as one index reads both. The whole batch is
// prepared before it is written, so an earlier package of the same batch is not yet stored when a
// later one is prepared.
bool UsageFixture::StoreBatch(StatisticsStore& store, const std::vector<PackageReceipt>& receipts,
                              const std::vector<Package>& packages)
{
    std::vector<std::unique_ptr<PreparedRows>> rows;
    std::vector<PackageWrite> batch;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        rows.push_back(store.Prepare(receipts[i], packages[i]));
        // The batch borrows pointers to the caller's vectors and to objects owned by rows. Growing
        // rows moves the unique_ptrs but not their objects, so earlier entries stay valid; rows
        // has to live until StorePackages returns.
        batch.push_back(PackageWrite{&receipts[i], &packages[i], rows.back().get()});
    }
    std::vector<qint64> ids;
    return store.StorePackages(batch, ids) && ids.size() == packages.size();
}

// With no batches, each package goes through StorePackage; otherwise the sizes cut the five
// packages into consecutive groups. {2, 3} separates the repeated events from their originals, {3,
// 2} puts both in one batch. error is written only on failure, and nothing here removes packages
// stored before it.
bool UsageFixture::Load(StatisticsStore& store, std::string& error, const std::vector<std::size_t>& batches)
{
    std::vector<PackageReceipt> receipts;
    std::vector<Package> packages;
    for (const FixturePackage& fixture : Packages()) {
        receipts.push_back(PackageReceipt{QString::fromLatin1(fixture.receivedAt), QString::fromLatin1(fixture.key),
                                          QString::fromLatin1(fixture.version), QStringLiteral("1.0.0.0"),
                                          QStringLiteral("2024-05-01T12:00:00"), 100});
        Package package;
        package.tracker = QStringLiteral("1.0.0.0");
        package.events = fixture.events;
        packages.push_back(std::move(package));
    }
    if (batches.empty()) {
        for (std::size_t i = 0; i < packages.size(); ++i) {
            if (store.StorePackage(receipts[i], packages[i]) <= 0) {
                error = store.LastError().toStdString();
                return false;
            }
        }
        return true;
    }
    std::size_t next = 0;
    for (const std::size_t size : batches) {
        const auto from = static_cast<std::ptrdiff_t>(next);
        // Clamped, so the sizes may add up to more than five: {4, 4} stores four packages and then
        // one.
        const auto to = static_cast<std::ptrdiff_t>(std::min(next + size, packages.size()));
        // The braces copy each slice into temporary vectors that live until StoreBatch returns, as
        // long as its pointers need them.
        if (!StoreBatch(store, {receipts.begin() + from, receipts.begin() + to}, {packages.begin() + from, packages.begin() + to})) {
            error = store.LastError().toStdString();
            return false;
        }
        next = static_cast<std::size_t>(to);
    }
    // Sizes that add up to less leave packages out: {2, 2} ends with next = 4. Failing here points
    // to the list instead of to differing views.
    if (next != packages.size()) {
        error = "the batches hold " + std::to_string(next) + " of the fixture's packages";
        return false;
    }
    return true;
}

std::string UsageFixture::Views(StatisticsStore& store)
{
    std::ostringstream out;
    // A failed read becomes a line of the output, so a comparison with Expected shows which query
    // failed and why.
    const auto failed = [&out, &store](const char* view) { out << view << " failed: " << store.LastError().toStdString() << "\n"; };
    // The bounds apply to the day of the event, and days are taken whole: up to 05-07T06, all
    // seven events of 2024-05-07 count, though their packages arrived at noon. The Export of
    // 2024-05-08 is left out, though it arrived on 05-07.
    const struct
    {
        const char* name;
        EventFilter filter;
    } filters[] = {
        {"all", Filter("", "", "")},
        {"alpha from 05-06", Filter("alpha", "2024-05-06T00:00:00.000Z", "")},
        {"to 05-07T06", Filter("", "", "2024-05-07T06:00:00.000Z")},
        {"beta", Filter("beta", "", "")},
    };
    for (const auto& [name, filter] : filters) {
        out << "# " << name << "\n";
        for (const auto& [bucket, label] : {std::pair{UsageBucket::Day, "day"}, std::pair{UsageBucket::Week, "week"},
                                            std::pair{UsageBucket::Month, "month"}}) {
            // A user is new in the period of their first event, looked up beyond the time bounds
            // but within the chosen product. From 05-06, May still has two new alpha users: u3,
            // and u2 who began on 2024-05-01. In beta u1 is new on 2024-05-13, although alpha has
            // them from 2024-04-30.
            std::vector<UserPeriod> periods;
            if (!store.ReadUsers(bucket, periods, filter))
                failed("users");
            for (const UserPeriod& p : periods)
                out << "users " << label << " " << p.start.toStdString() << " users=" << p.users << " new=" << p.newUsers
                    << " events=" << p.events << "\n";
        }
        // On 2024-05-07 u2 used 1.0 while u1 and u3 used 2.0, which gives 1/3 and 2/3.
        std::vector<VersionDay> adoption;
        if (!store.ReadAdoption(adoption, filter))
            failed("adoption");
        for (const VersionDay& d : adoption)
            out << "adoption " << d.day.toStdString() << " " << d.productKey.toStdString() << " "
                << d.productVersion.toStdString() << " users=" << d.users << "/" << d.dayUsers << "\n";
        // The exception text leaves out BUILD_NAME and PRODUCT_NAME, so the one from build b7
        // reads what=disk full. The null pointer has three events but two users, as one event has
        // no HUID.
        std::vector<ExceptionCount> exceptions;
        if (!store.ReadExceptions(exceptions, filter))
            failed("exceptions");
        for (const ExceptionCount& e : exceptions)
            out << "exception " << e.exception.toStdString() << " | " << e.productKey.toStdString() << " "
                << e.productVersion.toStdString() << " events=" << e.events << " users=" << e.users << "\n";
        // On 2024-05-07 both users of 2.0 had an exception, hence users=2 with=2; u2 on 1.0 had
        // none.
        std::vector<ExceptionFreeDay> free;
        if (!store.ReadExceptionFree(free, filter))
            failed("exception-free");
        for (const ExceptionFreeDay& d : free)
            out << "exception-free " << d.day.toStdString() << " " << d.productKey.toStdString() << " "
                << d.productVersion.toStdString() << " users=" << d.users << " with=" << d.withException << "\n";
        // The parameters are those of the events within the filter: BUILD_NAME, given only on
        // 2024-04-30, is missing from AppException when the filter starts at 05-06.
        std::vector<NameParameters> names;
        if (!store.ReadParameters(names, filter))
            failed("parameters");
        for (const NameParameters& n : names) {
            QStringList parameters;
            for (const QString& parameter : n.parameters)
                parameters << parameter;
            out << "name " << n.name.toStdString() << " events=" << n.events << " ["
                << parameters.join(QLatin1Char(',')).toStdString() << "]\n";
        }
        std::vector<ValueCount> values;
        // Counts the Export events with or without a format: five in all, of which mp4=3 and
        // jpeg=1 leave one without. Starting at -1 keeps an unset count from passing for the real
        // 0 of beta.
        qint64 events = -1;
        if (!store.ReadValues(QStringLiteral("Export"), QStringLiteral("format"), values, events, filter))
            failed("values");
        out << "values Export.format events=" << events;
        for (const ValueCount& v : values)
            out << " " << v.value.toStdString() << "=" << v.events;
        out << "\n";
        // A cell holds the week of a user's first event, an offset in weeks and how many of those
        // users were active then. u1 and u2 start in the week of 2024-04-29 and both return a week
        // later; after two weeks only u1 does, through beta. A limit of 1 keeps offsets 0 and 1,
        // so that last cell drops out.
        for (int weeks : {12, 1}) {
            std::vector<RetentionCell> cells;
            if (!store.ReadRetention(weeks, cells, filter))
                failed("retention");
            out << "retention " << weeks << ":";
            for (const RetentionCell& c : cells)
                out << " " << c.week.toStdString() << "+" << c.offset << "=" << c.active;
            out << "\n";
        }
    }
    return out.str();
}

// Weeks are named by their Monday and months by their first day, also when the filter starts
// inside them: from 05-06, the May row is still 2024-05-01. Days without events have no row. The
// text starts right after the parenthesis and ends with a newline, as the output of Views does.
const char* const UsageFixture::Expected = R"(# all
users day 2024-04-30 users=1 new=1 events=3
users day 2024-05-01 users=1 new=1 events=2
users day 2024-05-07 users=3 new=1 events=7
users day 2024-05-08 users=1 new=0 events=1
users day 2024-05-13 users=1 new=0 events=1
users day 2024-05-14 users=1 new=1 events=1
users day 2024-05-15 users=1 new=0 events=1
users week 2024-04-29 users=2 new=2 events=5
users week 2024-05-06 users=3 new=1 events=8
users week 2024-05-13 users=3 new=1 events=3
users month 2024-04-01 users=1 new=1 events=3
users month 2024-05-01 users=4 new=3 events=13
adoption 2024-04-30 alpha 1.0 users=1/1
adoption 2024-05-01 alpha 1.0 users=1/1
adoption 2024-05-07 alpha 1.0 users=1/3
adoption 2024-05-07 alpha 2.0 users=2/3
adoption 2024-05-08 alpha 1.0 users=1/1
adoption 2024-05-13 beta 1.0 users=1/1
adoption 2024-05-14 beta 1.0 users=1/1
adoption 2024-05-15 alpha 1.0 users=1/1
exception what=disk full | alpha 1.0 events=1 users=1
exception what=disk full | alpha 2.0 events=1 users=1
exception what=null pointer | alpha 2.0 events=3 users=2
exception-free 2024-04-30 alpha 1.0 users=1 with=1
exception-free 2024-05-01 alpha 1.0 users=1 with=0
exception-free 2024-05-07 alpha 1.0 users=1 with=0
exception-free 2024-05-07 alpha 2.0 users=2 with=2
exception-free 2024-05-08 alpha 1.0 users=1 with=0
exception-free 2024-05-13 beta 1.0 users=1 with=0
exception-free 2024-05-14 beta 1.0 users=1 with=0
exception-free 2024-05-15 alpha 1.0 users=1 with=0
name AppException events=5 [BUILD_NAME,PRODUCT_NAME,what]
name AppStart events=6 [PRODUCT_NAME]
name Export events=5 [PRODUCT_NAME,format]
values Export.format events=5 jpeg=1 mp4=3
retention 12: 2024-04-29+0=2 2024-04-29+1=2 2024-04-29+2=1 2024-05-06+0=1 2024-05-06+1=1 2024-05-13+0=1
retention 1: 2024-04-29+0=2 2024-04-29+1=2 2024-05-06+0=1 2024-05-06+1=1 2024-05-13+0=1
# alpha from 05-06
users day 2024-05-07 users=3 new=1 events=7
users day 2024-05-08 users=1 new=0 events=1
users day 2024-05-15 users=1 new=0 events=1
users week 2024-05-06 users=3 new=1 events=8
users week 2024-05-13 users=1 new=0 events=1
users month 2024-05-01 users=3 new=2 events=9
adoption 2024-05-07 alpha 1.0 users=1/3
adoption 2024-05-07 alpha 2.0 users=2/3
adoption 2024-05-08 alpha 1.0 users=1/1
adoption 2024-05-15 alpha 1.0 users=1/1
exception what=disk full | alpha 2.0 events=1 users=1
exception what=null pointer | alpha 2.0 events=3 users=2
exception-free 2024-05-07 alpha 1.0 users=1 with=0
exception-free 2024-05-07 alpha 2.0 users=2 with=2
exception-free 2024-05-08 alpha 1.0 users=1 with=0
exception-free 2024-05-15 alpha 1.0 users=1 with=0
name AppException events=4 [PRODUCT_NAME,what]
name AppStart events=3 [PRODUCT_NAME]
name Export events=2 [PRODUCT_NAME,format]
values Export.format events=2 mp4=1
retention 12: 2024-05-06+0=1 2024-05-06+1=1
retention 1: 2024-05-06+0=1 2024-05-06+1=1
# to 05-07T06
users day 2024-04-30 users=1 new=1 events=3
users day 2024-05-01 users=1 new=1 events=2
users day 2024-05-07 users=3 new=1 events=7
users week 2024-04-29 users=2 new=2 events=5
users week 2024-05-06 users=3 new=1 events=7
users month 2024-04-01 users=1 new=1 events=3
users month 2024-05-01 users=3 new=2 events=9
adoption 2024-04-30 alpha 1.0 users=1/1
adoption 2024-05-01 alpha 1.0 users=1/1
adoption 2024-05-07 alpha 1.0 users=1/3
adoption 2024-05-07 alpha 2.0 users=2/3
exception what=disk full | alpha 1.0 events=1 users=1
exception what=disk full | alpha 2.0 events=1 users=1
exception what=null pointer | alpha 2.0 events=3 users=2
exception-free 2024-04-30 alpha 1.0 users=1 with=1
exception-free 2024-05-01 alpha 1.0 users=1 with=0
exception-free 2024-05-07 alpha 1.0 users=1 with=0
exception-free 2024-05-07 alpha 2.0 users=2 with=2
name AppException events=5 [BUILD_NAME,PRODUCT_NAME,what]
name AppStart events=3 [PRODUCT_NAME]
name Export events=4 [PRODUCT_NAME,format]
values Export.format events=4 jpeg=1 mp4=2
retention 12: 2024-04-29+0=2 2024-04-29+1=2 2024-05-06+0=1
retention 1: 2024-04-29+0=2 2024-04-29+1=2 2024-05-06+0=1
# beta
users day 2024-05-13 users=1 new=1 events=1
users day 2024-05-14 users=1 new=1 events=1
users week 2024-05-13 users=2 new=2 events=2
users month 2024-05-01 users=2 new=2 events=2
adoption 2024-05-13 beta 1.0 users=1/1
adoption 2024-05-14 beta 1.0 users=1/1
exception-free 2024-05-13 beta 1.0 users=1 with=0
exception-free 2024-05-14 beta 1.0 users=1 with=0
name AppStart events=2 [PRODUCT_NAME]
values Export.format events=0
retention 12: 2024-05-13+0=2
retention 1: 2024-05-13+0=2
)";
