/*
 * Runs StatisticsManager against a fake HTTP server and temporary folders, and checks what it
 * sends, logs, deletes and leaves behind; one test looks only at its meta-object. Argv and
 * CommandLine build the arguments, and ProcessRun drives one run until finished() is emitted. The
 * tests then compare the server's recorded requests, the files left in the folder and the captured
 * log lines. Answers, documents, locks and markers have to be in place before a ProcessRun is
 * constructed, because its constructor performs the whole run.
 */
#include "SenderTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"
#include "support/FakeHttpServer.h"

#include <QDateTime>
#include <QDir>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::LogCapture;
using Norvex::Testing::SizedEvent;
using Norvex::Testing::VerboseLogging;
using Norvex::Testing::WriteDocument;
using Norvex::Testing::WriteFile;
using Norvex::Tracking::ConsentMarker;
using Norvex::Tracking::CreateLockFile;
using Norvex::Tracking::LockFileGuard;
using Norvex::Tracking::LockFilePath;
using Norvex::Tracking::RetryAfterMarker;
using Norvex::Tracking::TrackingConsent;
using Norvex::Tracking::StatisticsManager;
using Answer = FakeHttpServer::Answer;

const QString SettingsPath = QStringLiteral("/get_settings.php");
const QString PackagePath = QStringLiteral("/index.php");

// An argv that owns its strings.
class Argv
{
public:
    explicit Argv(std::vector<std::string> entries)
        : m_entries(std::move(entries))
    {
        // The pointers are taken after the move, so they refer to this object's own strings and
        // hold while it lives and m_entries stays unchanged. The closing null follows the argv
        // convention and is not counted: two entries give argc() 2 and three pointers.
        for (std::string& entry : m_entries)
            m_pointers.push_back(entry.data());
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_entries.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
};

// Gives 13 entries, the program name included. The folder comes last, so popping one entry yields
// a command line without a folder, and anything appended counts as an extra argument.
std::vector<std::string> CommandLine(const QString& host, const QString& folder)
{
    return {"NorvexStatistics", "key-7", "Product", "Vendor", "2.1.0.5", "pkg", "md5", "sha1",
            "http", host.toStdString(), "0", "80", folder.toStdString()};
}

// Runs process() and the event loop until finished() (or a deadline); counts finished().
struct ProcessRun
{
    explicit ProcessRun(Argv& argv, int timeoutMs = 30000)
    {
        // Connected before process(), which can emit finished() before it returns; a later
        // connection would miss that signal.
        QObject::connect(&manager, &StatisticsManager::finished, [this] { ++finished; });
        manager.process(argv.argc(), argv.argv());
        // Taken before the event loop turns, so it tells a run that ended within process() from
        // one that ended later.
        finishedInsideProcess = finished;
        FakeHttpServer::WaitUntil([this] { return finished > 0; }, timeoutMs);
        // Goes on handling events after the first finished(), so that a second emission would be
        // counted and fail the tests that expect exactly 1. After a timeout the count is still 0,
        // which those tests catch too.
        FakeHttpServer::Drain(50);
    }
    StatisticsManager manager;
    int finished = 0;
    int finishedInsideProcess = 0;
};

// Collects the "id" values that SizedEvent put into the documents. One request body may hold
// several documents, hence the global match. The result is sorted as text, so a test need not know
// the order of sending, but numeric ids need leading zeros to sort by number.
QStringList IdsIn(const QList<FakeHttpServer::Request>& requests)
{
    QStringList ids;
    static const QRegularExpression id(QStringLiteral("name=\"id\" type=\"\\w+\" value=\"([^\"]*)\""));
    for (const FakeHttpServer::Request& request : requests) {
        for (auto it = id.globalMatch(QString::fromUtf8(request.body)); it.hasNext();)
            ids << it.next().captured(1);
    }
    ids.sort();
    return ids;
}

TEST(StatisticsManagerObject, MetaObjectOffersFinishedAndProcess)
{
    const QMetaObject& meta = StatisticsManager::staticMetaObject;
    EXPECT_STREQ(meta.className(), "Norvex::Tracking::StatisticsManager");
    EXPECT_EQ(meta.superClass(), &QObject::staticMetaObject);
    // methodOffset() skips what QObject contributes, so the difference counts this class's own
    // methods. moc lists signals before slots, which is why finished() is expected at the offset
    // and process() right after it.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 2);
    const QMetaMethod finished = meta.method(meta.methodOffset());
    EXPECT_EQ(finished.methodSignature(), "finished()");
    EXPECT_EQ(finished.methodType(), QMetaMethod::Signal);
    const QMetaMethod process = meta.method(meta.methodOffset() + 1);
    EXPECT_EQ(process.methodSignature(), "process(int,char*[])");
    EXPECT_EQ(process.methodType(), QMetaMethod::Slot);
    EXPECT_EQ(process.parameterNames(), (QList<QByteArray>{"argc", "argv"}));
}

TEST(StatisticsManagerObject, CommandLinesWithoutAFolderFinishInsideProcess)
{
    FakeHttpServer server;
    // Names the running server, so a run that went ahead without a folder would show up in the
    // request check at the end.
    std::vector<std::string> eleven = CommandLine(server.HostAndPort(), "unused");
    eleven.pop_back();
    // The sizes are 1, 0, 4, 9 and 12 entries; `eleven` counts the arguments after the program
    // name. The third and fourth differ in kind as well: the fourth holds bytes that are not valid
    // UTF-8, which the log is expected to repeat unchanged.
    const std::vector<std::vector<std::string>> cases = {
        {"NorvexStatistics"},
        {},
        {"NorvexStatistics", "a", "b", "c"},
        {"NorvexStatistics", "\xff\xfe", "\xc3", "\x80\x80", "x", "y", "z", "w", "http"},
        eleven,
    };
    for (const auto& entries : cases) {
        Argv argv(entries);
        // The argv lines checked below appear only at the verbose level.
        VerboseLogging verbose;
        LogCapture log;
        ProcessRun run(argv);
        EXPECT_EQ(run.finishedInsideProcess, 1) << entries.size();
        EXPECT_EQ(run.finished, 1) << entries.size();

        const std::vector<std::string> lines = log.Lines();
        // Stops the test before lines[0] is read from an empty list.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "argc: " + std::to_string(entries.size()));
        for (size_t i = 1; i < entries.size(); ++i)
            EXPECT_EQ(lines.at(i), "argv[" + std::to_string(i) + "]: " + entries[i]);
        // One argc line plus one for each argument after the program name makes as many lines as
        // entries: 12 entries give 1 + 11. With no entries the argc line still stands, hence the
        // minimum of 1.
        EXPECT_EQ(lines.size(), std::max<size_t>(entries.size(), 1));
    }
    EXPECT_TRUE(server.Requests().isEmpty());
}

TEST(StatisticsManagerObject, EmptyFolderAsksForSettingsAndFinishesInsideProcess)
{
    FakeHttpServer server;
    QTemporaryDir folder;
    Argv argv(CommandLine(server.HostAndPort(), folder.path()));
    ProcessRun run(argv);
    // With nothing to deliver, the settings request is still made, and the run is over before
    // process() returns.
    EXPECT_EQ(run.finishedInsideProcess, 1);
    EXPECT_EQ(run.finished, 1);
    ASSERT_EQ(server.Requests().size(), 1);
    EXPECT_EQ(server.Requests()[0].path, SettingsPath);
    // The key and version are entries 1 and 4 of CommandLine.
    EXPECT_EQ(server.Requests()[0].query, "key=key-7&version=2.1.0.5&tracker=1.0.0.0");
}

TEST(StatisticsManagerObject, DeliversTheFolderAndIgnoresExtraArguments)
{
    FakeHttpServer server;
    QTemporaryDir folder;
    // Thirty documents of 4000 bytes make 120000 bytes in all. The ids are padded to two digits so
    // that the sorted list runs from id-00 to id-29.
    for (int i = 0; i < 30; ++i)
        WriteDocument(QDir(folder.path()), QStringLiteral("%1.xml").arg(i),
                      SizedEvent(QStringLiteral("id-%1").arg(i, 2, 10, QLatin1Char('0')), 4000));
    std::vector<std::string> entries = CommandLine(server.HostAndPort(), folder.path());
    // Fills up from 13 to 100 entries, odd positions with plain text and even ones with a byte
    // that is not valid UTF-8.
    for (int i = entries.size(); i < 100; ++i)
        entries.push_back(i % 2 ? "extra" : "\xff");
    Argv argv(entries);
    ProcessRun run(argv);

    EXPECT_EQ(run.finished, 1);
    const QStringList ids = IdsIn(server.RequestsTo(PackagePath));
    ASSERT_EQ(ids.size(), 30);
    EXPECT_EQ(ids.first(), "id-00");
    EXPECT_EQ(ids.last(), "id-29");
    // removeDuplicates() returns how many it removed and changes the list, so it works on a copy.
    // Thirty ids with no repeats mean each document arrived once.
    EXPECT_EQ(QStringList(ids).removeDuplicates(), 0);
    // Looks at every visible entry, not just documents, so a lock file left behind would fail this
    // too.
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
}

TEST(StatisticsManagerObject, OddServerAnswersEndTheRunKeepingUndeliveredDocuments)
{
    struct Case
    {
        const char* name;
        Answer settings;
        Answer package;
        // Whether the documents are expected to be gone from the folder after the run.
        bool delivered;
    };
    // The first four cases spoil the settings answer and keep a good package answer, so the
    // settings alone must stop delivery; the others do the reverse. An empty package answer counts
    // as delivered, and so does one of 4 MiB (4 << 20 bytes) of non-text. The byte arrays that
    // start with a null need an explicit length, or they would end at that null.
    const Case cases[] = {
        {"settings code", Answer::Text("error_code=4"), Answer::Text({}), false},
        {"settings error status", Answer::Status(500), Answer::Text({}), false},
        {"settings binary", Answer::RawBytes(QByteArray("\0\1\2\3", 4)), Answer::Text({}), false},
        {"settings closed", Answer::CloseConnection(), Answer::Text({}), false},
        {"package empty answer", Answer::Text({}), Answer::Text({}), true},
        {"package huge answer", Answer::Text({}), Answer::Text(QByteArray(4 << 20, '\xff')), true},
        {"package error status", Answer::Text({}), Answer::Status(500), false},
        {"package redirected", Answer::Text({}), Answer::Status(301), false},
        {"package wrong status line", Answer::Text({}), Answer::RawBytes("HTTP/1.1 2x0 ?\r\n\r\n"), false},
        {"package binary", Answer::Text({}), Answer::RawBytes(QByteArray("\0\xff\n\n", 4)), false},
        {"package closed", Answer::Text({}), Answer::CloseConnection(), false},
        {"package closed mid-body", Answer::Text({}), Answer::CloseInBody(QByteArray(1000, 'z')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.SetAnswer(SettingsPath, c.settings);
        server.SetAnswer(PackagePath, c.package);
        QTemporaryDir folder;
        for (int i = 0; i < 3; ++i)
            WriteDocument(QDir(folder.path()), QStringLiteral("%1.xml").arg(i),
                          SizedEvent(QString::number(i), 300));
        Argv argv(CommandLine(server.HostAndPort(), folder.path()));
        ProcessRun run(argv);

        EXPECT_EQ(run.finished, 1);
        const QStringList left = QDir(folder.path()).entryList(QDir::Files);
        if (c.delivered) {
            EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
        } else {
            // entryList() sorts by name, and the comparison is exact, so a leftover lock or marker
            // file fails it as much as a missing document does.
            EXPECT_EQ(left, (QStringList{"0.xml", "1.xml", "2.xml"}));
        }
    }
}

TEST(StatisticsManagerObject, SecondSenderOnAFolderEndsAtOnceWithoutAskingTheServer)
{
    FakeHttpServer server;
    // Keeps the first sender waiting in the middle of its delivery, so it still holds the folder's
    // lock when the second one starts.
    server.SetAnswer(PackagePath, Answer::NeverAnswer());
    QTemporaryDir folder;
    WriteDocument(QDir(folder.path()), "a.xml", SizedEvent("a", 300));
    Argv argv(CommandLine(server.HostAndPort(), folder.path()));

    auto first = std::make_unique<StatisticsManager>();
    first->process(argv.argc(), argv.argv());
    // The event loop turns in here, letting the first sender move on. Once its package request has
    // arrived, its settings request is already recorded and it is busy with the folder.
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return !server.RequestsTo(PackagePath).isEmpty(); }, 10000));

    LogCapture log;
    {
        Argv again(CommandLine(server.HostAndPort(), folder.path()));
        ProcessRun second(again);
        EXPECT_EQ(second.finishedInsideProcess, 1);
        // Giving way to a live sender is reported as Delivered although this run sent nothing,
        // since the other sender takes the documents.
        EXPECT_EQ(second.manager.RunOutcome(), StatisticsManager::Outcome::Delivered);
    }
    EXPECT_EQ(log.CountStartingWith("Another sender delivers " + folder.path().toStdString()
                                    + "; it takes the documents, this one ends"),
              1);
    // The one request is the first sender's; the second ended before asking.
    EXPECT_EQ(server.RequestsTo(SettingsPath).size(), 1);

    // Once the first has gone, its lock goes with it, and the next run delivers.
    first.reset();
    // Has to change before the third run starts, or that run would wait for an answer as the first
    // did.
    server.SetAnswer(PackagePath, Answer::Text({}));
    Argv third(CommandLine(server.HostAndPort(), folder.path()));
    ProcessRun run(third);
    EXPECT_EQ(run.manager.RunOutcome(), StatisticsManager::Outcome::Delivered);
    EXPECT_EQ(server.RequestsTo(SettingsPath).size(), 2);
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
}

TEST(StatisticsManagerObject, PerDocumentLinesOnlyAtTheVerboseLevel)
{
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "default");
        FakeHttpServer server;
        QTemporaryDir folder;
        WriteDocument(QDir(folder.path()), "a.xml", SizedEvent("a", 300));
        Argv argv(CommandLine(server.HostAndPort(), folder.path()));
        // A null pointer leaves the default level in place. The guard is created before the run,
        // as the argv lines are written while process() is working.
        std::unique_ptr<VerboseLogging> level = verbose ? std::make_unique<VerboseLogging>() : nullptr;
        LogCapture log;
        ProcessRun run(argv);
        EXPECT_EQ(log.CountStartingWith("argc: 13"), 1);
        // Of 13 entries the program name gets no line, which leaves 12.
        EXPECT_EQ(log.CountStartingWith("argv["), verbose ? 12 : 0);
        EXPECT_EQ(log.CountStartingWith("Find file: "), verbose ? 1 : 0);
    }
}

// A sender that ends before it delivers anything (the run lock held by a live sender, or
// standing so that it can be neither judged nor cleared, or the server's wait not over) still
// deletes what a revocation left: with the lock blocked, or a wait recorded anew, no sender
// would ever get to it. What a live process holds stays, a lock nobody holds does not protect
// its document, and a pending consent deletes nothing.
TEST(StatisticsManagerObject, AnEarlyEndPurgesWhatARevocationLeftAndNothingHeld)
{
    // What stands in the way of the run; the setup below creates exactly one of these for each
    // case.
    enum class EndsBecause
    {
        RunLockBlocked,
        LiveSender,
        ServerWait,
    };
    struct Case
    {
        const char* name;
        EndsBecause because;
        TrackingConsent consent;
        StatisticsManager::Outcome outcome;
    };
    // The obstacle decides the outcome and the consent decides the purge: the outcome is the same
    // for revoked and pending under the same obstacle.
    const Case cases[] = {
        {"run lock blocked, revoked", EndsBecause::RunLockBlocked, TrackingConsent::Revoked,
         StatisticsManager::Outcome::RunLockBlocked},
        {"run lock held, revoked", EndsBecause::LiveSender, TrackingConsent::Revoked,
         StatisticsManager::Outcome::Delivered},
        {"run lock blocked, pending", EndsBecause::RunLockBlocked, TrackingConsent::Pending,
         StatisticsManager::Outcome::RunLockBlocked},
        {"server's wait, revoked", EndsBecause::ServerWait, TrackingConsent::Revoked,
         StatisticsManager::Outcome::PackageFailed},
        {"server's wait, pending", EndsBecause::ServerWait, TrackingConsent::Pending,
         StatisticsManager::Outcome::PackageFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        QTemporaryDir folder;
        const QDir dir(folder.path());
        // free.xml gets no lock, held.xml a lock this test holds, and stale.xml a lock file that
        // no guard holds. Together with the document in "rejected" they cover what a purge may
        // take and what it must leave.
        for (const char* name : {"free.xml", "held.xml", "stale.xml"})
            WriteDocument(dir, QString::fromLatin1(name), SizedEvent(QString::fromLatin1(name), 300));
        ASSERT_TRUE(dir.mkdir(QStringLiteral("rejected")));
        WriteDocument(QDir(dir.filePath(QStringLiteral("rejected"))), "set-aside.xml", SizedEvent("set-aside", 300));
        // Has to live until the checks are done; releasing it earlier would turn held.xml into a
        // document the purge may delete.
        const LockFileGuard held = CreateLockFile(dir.filePath(QStringLiteral("held.xml")));
        ASSERT_TRUE(held.IsLocked());
        ASSERT_FALSE(WriteFile(LockFilePath(dir.filePath(QStringLiteral("stale.xml"))), "4242\nNorvexStatistics\n").isEmpty());
        const QString runLock = dir.filePath(QStringLiteral("NorvexStatistics.run.lock"));
        // Declared outside the branches so that the lock lasts through the run; in the other cases
        // it stays empty.
        LockFileGuard liveSender;
        if (c.because == EndsBecause::RunLockBlocked) {
            // Puts a directory with content where the lock file belongs. It can neither be opened
            // as a file nor removed by a plain delete, so the run lock can be neither read nor
            // cleared.
            ASSERT_TRUE(dir.mkpath(runLock + QStringLiteral("/inside")));
        } else if (c.because == EndsBecause::LiveSender) {
            // Takes the path without ".lock", as for held.xml above: CreateLockFile is given the
            // name to guard, not the lock file's own name.
            liveSender = CreateLockFile(dir.filePath(QStringLiteral("NorvexStatistics.run")));
            ASSERT_TRUE(liveSender.IsLocked());
        } else {
            // Dated now, so the wait of 600 has only just begun when the run starts.
            ASSERT_TRUE(RetryAfterMarker::Write(folder.path(), QDateTime::currentMSecsSinceEpoch(), 600));
        }
        ASSERT_TRUE(ConsentMarker::Write(folder.path(), c.consent));

        Argv argv(CommandLine(server.HostAndPort(), folder.path()));
        LogCapture log;
        ProcessRun run(argv);
        EXPECT_EQ(run.finishedInsideProcess, 1);
        EXPECT_EQ(run.manager.RunOutcome(), c.outcome);
        // In every case the run ends before the settings are requested, so the purge cannot depend
        // on an answer from the server.
        EXPECT_TRUE(server.RequestsTo(SettingsPath).isEmpty());

        const bool purged = c.consent == TrackingConsent::Revoked;
        // The filter leaves lock files and markers out of the comparison. The "rejected" folder is
        // listed separately and appended, which is why set-aside.xml comes last in the expected
        // list rather than in name order.
        QStringList documents = dir.entryList({QStringLiteral("*.xml")}, QDir::Files);
        documents += QDir(dir.filePath(QStringLiteral("rejected"))).entryList(QDir::Files);
        EXPECT_EQ(documents, purged ? QStringList{"held.xml"}
                                    : QStringList({"free.xml", "held.xml", "stale.xml", "set-aside.xml"}))
            << documents.join(' ').toStdString();
        // Purging must not take the lock from under its holder, so it has to survive in the
        // revoked cases as well.
        EXPECT_TRUE(QFileInfo::exists(LockFilePath(dir.filePath(QStringLiteral("held.xml")))));
        // The three are free.xml, stale.xml and set-aside.xml; held.xml is not counted. A pending
        // consent must not log the line at all.
        EXPECT_EQ(log.CountStartingWith("Tracking consent revoked: sending stopped, 3 cached documents deleted"),
                  purged ? 1 : 0);
    }
}

} // namespace
