#pragma once

#include <QString>

#include <vector>

namespace Norvex::Collector {

// The rows of the usage views. Days are the events' own days (yyyy-MM-dd); a period is named
// by its first day.

enum class UsageBucket
{
    Day,
    Week,
    Month,
};

struct UserPeriod
{
    QString start;
    qint64 users = 0;
    qint64 newUsers = 0; // users whose first day is in the period
    qint64 events = 0;
};

// Users of one product version on one day, and all users of the product that day.
struct VersionDay
{
    QString day;
    QString productKey;
    QString productVersion;
    qint64 users = 0;
    qint64 dayUsers = 0;
};

struct ExceptionCount
{
    QString exception;
    QString productKey;
    QString productVersion;
    qint64 events = 0;
    qint64 users = 0;
};

// Users of one product version on one day, and how many of them had an exception.
struct ExceptionFreeDay
{
    QString day;
    QString productKey;
    QString productVersion;
    qint64 users = 0;
    qint64 withException = 0;
};

struct NameParameters
{
    QString name;
    qint64 events = 0;
    std::vector<QString> parameters; // sorted
};

struct ValueCount
{
    QString value;
    qint64 events = 0;
};

// The users of the cohort `week` (their first week) active `offset` weeks later.
struct RetentionCell
{
    QString week;
    int offset = 0;
    qint64 active = 0;
};

} // namespace Norvex::Collector
