#pragma once

#include "collector/StatisticsStore.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Norvex::Collector {

class ApiQuery;

struct DashboardConfig
{
    // Asked of every API request when not empty; the page itself holds no data.
    std::string token;
    // Chart.js as the distribution installs it; served to the page as /vendor/chart.js.
    QString chartJsPath = QStringLiteral("/usr/share/javascript/chart.js/chart.min.js");
};

struct DashboardAnswer
{
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The operators' web view: the page with its script and style at "/", and a read-only JSON
// API under "/api/" that the page draws from. Knows nothing of HTTP transport; the server
// hands it the method, the path, the query and the Authorization header.
class Dashboard
{
public:
    Dashboard(StatisticsStore& store, DashboardConfig config);

    // True for the paths this class answers, whatever the method.
    static bool Serves(const std::string& path);

    DashboardAnswer Answer(const std::string& method, const std::string& path,
                           const std::multimap<std::string, std::string>& query,
                           const std::string& authorization) const;

private:
    DashboardAnswer Asset(const std::string& path) const;
    DashboardAnswer Api(const std::string& path, const std::multimap<std::string, std::string>& query) const;
    // The usage views, and the answer to a path the API does not have.
    DashboardAnswer Usage(const std::string& path, const ApiQuery& request) const;
    bool Authorized(const std::string& authorization) const;

    StatisticsStore& m_store;
    const DashboardConfig m_config;
};

} // namespace Norvex::Collector
