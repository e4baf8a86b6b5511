/*
 * Takes one snapshot of a statistics store and renders it in two forms. Load has to come first: it
 * fills the members from the store, and Text and Json then work from those alone, without reading
 * again. Text lays out its sections with TableText and passes every stored text through the
 * printable filter; Json hands over the texts as they were stored and leaves the escaping to Qt.
 */
#include "collector/Report.h"

#include "collector/PrintableText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <sstream>

namespace Norvex::Collector {

namespace {

// Left-aligned text columns and right-aligned counts, two spaces apart.
class TableText
{
public:
    // The header is the first row from the start, so Write can rely on m_rows.front() being there.
    explicit TableText(std::vector<std::string> header) { m_rows.push_back(std::move(header)); }
    void Add(std::vector<std::string> row) { m_rows.push_back(std::move(row)); }

    // Works in two passes: first the widest cell of each column, then the lines. In a column
    // headed "count" the value 12 gets three blanks before it, since the header is five wide.
    // `numeric` needs an entry for each column.
    void Write(std::ostringstream& out, const std::vector<bool>& numeric) const
    {
        // Sized by the header, so no row may have more cells than it.
        std::vector<std::size_t> widths(m_rows.front().size(), 0);
        // Widths are measured in UTF-16 units, not bytes: an accented letter of two UTF-8 bytes
        // counts as one, and the columns after it stay in line.
        for (const auto& row : m_rows)
            for (std::size_t i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], static_cast<std::size_t>(QString::fromStdString(row[i]).size()));
        for (const auto& row : m_rows) {
            std::string line = "  ";
            for (std::size_t i = 0; i < row.size(); ++i) {
                const std::size_t pad = widths[i] - static_cast<std::size_t>(QString::fromStdString(row[i]).size());
                if (i > 0)
                    line += "  ";
                // A text cell at the end of a row gets no padding, which keeps the table from
                // adding trailing blanks.
                if (numeric[i])
                    line += std::string(pad, ' ') + row[i];
                else
                    line += row[i] + (i + 1 < row.size() ? std::string(pad, ' ') : std::string());
            }
            out << line << "\n";
        }
    }

private:
    std::vector<std::vector<std::string>> m_rows;
};

// Every text of the report came from some host or client; it goes to a terminal without what
// could move, recolour or forge its lines.
std::string Std(const QString& text)
{
    return PrintableText::Of(text.toStdString());
}

// Gives an empty text something to see, so a missing key or version does not look like a gap in
// the table.
std::string Shown(const QString& text)
{
    return text.isEmpty() ? std::string("(empty)") : Std(text);
}

// The refused keys listed one by one; the rest are summed up in one line.
constexpr std::size_t ListedRefusals = 20;

// The flag is tested first: RefusalCounter leaves the key of its summed entry null, and Shown
// alone would print that as "(empty)".
std::string RefusedKey(const RefusedKeyCount& row)
{
    return row.otherKeys ? std::string("(other keys)") : Shown(row.productKey);
}

} // namespace

// The reads run in this order and stop at the first failure; what was read before it stays in the
// members, so the report is to be used only after true. Zero or a negative `latestEvents` skips
// the events.
bool Report::Load(StatisticsStore& store, int latestEvents)
{
    if (!store.ReadTotals(m_totals) || !store.ReadCountsByName(m_byName) || !store.ReadCountsByProduct(m_byProduct)
        || !store.ReadSettingsCounts(m_settings) || !store.ReadRefusals(m_refusals)
        || (latestEvents > 0 && !store.ReadEvents(latestEvents, m_latest))) {
        m_error = store.LastError();
        return false;
    }
    return true;
}

// The packages and settings lines are always written; each later section appears only when it has
// rows. An empty store therefore gives two lines.
std::string Report::Text() const
{
    std::ostringstream out;
    out << "Packages: " << m_totals.packages << "    Events: " << m_totals.events
        << "    Bytes received: " << m_totals.bodyBytes << "\n";
    if (m_totals.packages > 0) {
        out << "Received (UTC):   " << Std(m_totals.firstReceived) << "  to  " << Std(m_totals.lastReceived) << "\n";
        // Tested by itself, because packages can be there without any event time.
        if (!m_totals.firstEventTime.isEmpty())
            out << "Event DATE_TIME:  " << Std(m_totals.firstEventTime) << "  to  " << Std(m_totals.lastEventTime)
                << "\n";
    }
    out << "Settings requests: " << m_totals.settingsRequests;
    // Four answers with code 0 and one with code 7 read "(answered error_code=0 x4, error_code=7
    // x1)".
    if (!m_settings.empty()) {
        out << " (answered";
        for (std::size_t i = 0; i < m_settings.size(); ++i)
            out << (i ? ", " : " ") << "error_code=" << m_settings[i].errorCode << " x" << m_settings[i].count;
        out << ")";
    }
    out << "\n";

    if (!m_byName.empty()) {
        out << "\nEvents by name\n";
        TableText table({"count", "name"});
        for (const NameCount& row : m_byName)
            table.Add({std::to_string(row.count), Shown(row.name)});
        table.Write(out, {true, false});
    }
    if (!m_byProduct.empty()) {
        out << "\nEvents by product\n";
        TableText table({"events", "packages", "key", "version"});
        for (const ProductCount& row : m_byProduct)
            table.Add({std::to_string(row.events), std::to_string(row.packages), Shown(row.productKey),
                       Shown(row.productVersion)});
        table.Write(out, {true, true, false, false});
    }
    if (!m_refusals.empty()) {
        // Shown only by a collector given the keys it accepts.
        out << "\nRefused requests (product key not accepted)\n";
        TableText table({"settings", "packages", "last refused (UTC)", "key"});
        qint64 settings = 0;
        qint64 packages = 0;
        // The store's order decides which keys are listed. With 23 rows the first 20 go into the
        // table and the last 3 only into the two sums, which the closing line gives as "and 3 more
        // keys".
        for (std::size_t i = 0; i < m_refusals.size(); ++i) {
            const RefusedKeyCount& row = m_refusals[i];
            if (i < ListedRefusals) {
                table.Add({std::to_string(row.settingsRequests), std::to_string(row.packages), Std(row.lastRefused),
                           RefusedKey(row)});
            } else {
                settings += row.settingsRequests;
                packages += row.packages;
            }
        }
        table.Write(out, {true, true, false, false});
        if (m_refusals.size() > ListedRefusals)
            out << "  and " << m_refusals.size() - ListedRefusals << " more keys: " << settings << " settings requests, "
                << packages << " packages\n";
    }
    if (!m_latest.empty()) {
        // Tells how many events were read, which may be fewer than were asked for.
        out << "\nLatest " << m_latest.size() << (m_latest.size() == 1 ? " event" : " events") << "\n";
        for (const StoredEvent& event : m_latest) {
            out << "  #" << event.id << " " << Shown(event.name) << "  (package " << event.packageId << ", "
                << Std(event.receivedAt) << ", key " << Shown(event.productKey) << ", version "
                << Shown(event.productVersion) << ")\n";
            TableText table({"param", "type", "value"});
            for (const PackageParam& param : event.params)
                table.Add({Shown(param.name), Std(param.type), Std(param.value)});
            // TableText knows only its own two-space margin, so the table goes through a buffer
            // and comes out six spaces deep. The dropped header still counts in the widths: the
            // name column is at least five wide. An event without parameters leaves just the
            // header, and so prints nothing here.
            std::ostringstream params;
            table.Write(params, {false, false, false});
            // Indent the parameter table under its event, without its header row.
            std::istringstream lines(params.str());
            std::string line;
            std::getline(lines, line);
            while (std::getline(lines, line))
                out << "    " << line << "\n";
        }
    }
    return out.str();
}

// Every section is present even when it has no rows, then as an empty array, so a tool can rely on
// the names.
QByteArray Report::Json() const
{
    QJsonObject totals{
        {QStringLiteral("packages"), m_totals.packages},
        {QStringLiteral("events"), m_totals.events},
        {QStringLiteral("bodyBytes"), m_totals.bodyBytes},
        {QStringLiteral("settingsRequests"), m_totals.settingsRequests},
        {QStringLiteral("firstReceived"), m_totals.firstReceived},
        {QStringLiteral("lastReceived"), m_totals.lastReceived},
        {QStringLiteral("firstEventTime"), m_totals.firstEventTime},
        {QStringLiteral("lastEventTime"), m_totals.lastEventTime},
    };

    QJsonArray byName;
    for (const NameCount& row : m_byName)
        byName.append(QJsonObject{{QStringLiteral("name"), row.name}, {QStringLiteral("count"), row.count}});

    QJsonArray byProduct;
    for (const ProductCount& row : m_byProduct)
        byProduct.append(QJsonObject{{QStringLiteral("key"), row.productKey},
                                     {QStringLiteral("version"), row.productVersion},
                                     {QStringLiteral("packages"), row.packages},
                                     {QStringLiteral("events"), row.events}});

    QJsonArray settings;
    for (const CodeCount& row : m_settings)
        settings.append(QJsonObject{{QStringLiteral("errorCode"), row.errorCode}, {QStringLiteral("count"), row.count}});

    // All refused keys are given, without the cut at ListedRefusals. otherKeys tells the summed
    // entry from a key that really was empty.
    QJsonArray refusals;
    for (const RefusedKeyCount& row : m_refusals)
        refusals.append(QJsonObject{{QStringLiteral("key"), row.productKey},
                                    {QStringLiteral("otherKeys"), row.otherKeys},
                                    {QStringLiteral("settingsRequests"), row.settingsRequests},
                                    {QStringLiteral("packages"), row.packages},
                                    {QStringLiteral("lastRefused"), row.lastRefused}});

    QJsonArray latest;
    for (const StoredEvent& event : m_latest) {
        // An array of objects, not one object named by parameter, keeps the order of the
        // parameters and any name that occurs twice.
        QJsonArray params;
        for (const PackageParam& param : event.params)
            params.append(QJsonObject{{QStringLiteral("name"), param.name},
                                      {QStringLiteral("type"), param.type},
                                      {QStringLiteral("value"), param.value}});
        latest.append(QJsonObject{{QStringLiteral("id"), event.id},
                                  {QStringLiteral("package"), event.packageId},
                                  {QStringLiteral("receivedAt"), event.receivedAt},
                                  {QStringLiteral("key"), event.productKey},
                                  {QStringLiteral("version"), event.productVersion},
                                  {QStringLiteral("name"), event.name},
                                  {QStringLiteral("params"), params}});
    }

    // Qt keeps the names of an object sorted, so the output starts with byName whatever the order
    // here.
    const QJsonObject root{{QStringLiteral("totals"), totals},
                           {QStringLiteral("byName"), byName},
                           {QStringLiteral("byProduct"), byProduct},
                           {QStringLiteral("settingsAnswers"), settings},
                           {QStringLiteral("refusedKeys"), refusals},
                           {QStringLiteral("latestEvents"), latest}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace Norvex::Collector
