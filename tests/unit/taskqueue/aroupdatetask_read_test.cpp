// The item reader, the write-back and the component download against the
// controller simulator in Production on the host channel: the requests it
// makes (from the simulator's journal), the component read again while the
// repository cannot serve it, with the waits it asks for and its log lines.
#include "taskqueuefixture.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include "../namespaces/namespaceroad.h"
#include "taskqueue/aroupdatetask.h"

namespace {

using tqtest::kComponentPath;
using tqtest::kItemPath;

class ItemReader : public nstest::NamespaceRoad
{
protected:
    void SetUp() override
    {
        nstest::NamespaceRoad::SetUp();
        commandtest::startLog();
        // The base SetUp runs first because m_adapter is read here. The task gets a plain pointer,
        // and m_adapter keeps the ownership.
        task = CAROUpdateTask(m_adapter.get());
    }
    void seedItem(QJsonObject item)
    {
        seedQueue(QJsonArray{item});
    }
    // `more` brings further fields of the repository, such as "unavailable" or "directory". The
    // components go in last, so they replace a "components" key that `more` might hold.
    void seedComponents(const QJsonArray &components, const QJsonObject &more = QJsonObject())
    {
        QJsonObject fields = more;
        fields.insert(QStringLiteral("components"), components);
        act(QStringLiteral("component_repository"), fields);
    }
    // Keeps the ERROR lines about the component URI in log order, so a test can compare the whole
    // list and other log output does not disturb it.
    QStringList errorLines(int mark)
    {
        QStringList out;
        for (const commandtest::LogRecord &r : commandtest::logRecordsSince(mark))
            if (r.level == QLatin1String("ERROR") && r.message.startsWith(QLatin1String("Component URI")))
                out << r.message;
        return out;
    }
    static QString unavailableLine(int attempt)
    {
        // The waited time grows by five seconds with each attempt: attempt 2 gives "retry count 2,
        // total waited time=10".
        return QStringLiteral("Component URI [%1] is unavailable, retry count %2, total waited time=%3")
            .arg(kComponentPath)
            .arg(attempt)
            .arg(5 * attempt);
    }

    // Without an adapter until SetUp replaces it, so no test may use the task before then.
    CAROUpdateTask task{nullptr};
    tqtest::RecordedSleeps sleeps;
};

} // namespace

// The wait time is seeded as text and comes back as the same text under the lower-case key. With
// no component named, the item costs one GET, writes nothing and asks for no pause.
TEST_F(ItemReader, AnItemWithoutComponentTakesOneReadAndNoWait)
{
    seedItem({{"Name", "Wait a while"}, {"Command", "Wait"}, {"State", "Pending"}, {"WaitTimeSeconds", "90"}});
    mark();
    HSharedPtr item;
    EXPECT_EQ(task.readTaskQueueItem(kItemPath, item), 0);
    ASSERT_TRUE(item);
    bool ok = false;
    EXPECT_EQ(item->getString(QStringLiteral("waittimeseconds"), &ok), QStringLiteral("90"));
    EXPECT_EQ(item->getString(QStringLiteral("uri"), &ok), kItemPath);
    EXPECT_EQ(sent(QStringLiteral("GET")).size(), 1);
    EXPECT_EQ(writes(), 0);
    EXPECT_TRUE(sleeps.milliseconds().empty());
}

// The third read of the component succeeds at its first GET, which makes 3 + 3 + 1 = 7 GETs. Each
// of the two failed reads leaves one log line and one pause of 5000 ms.
TEST_F(ItemReader, ComponentUnavailableForTwoReadsIsReadAgainFiveSecondsApart)
{
    seedItem({{"Command", "ApplyUpdate"}, {"State", "Pending"}, {"Component", kComponentPath}});
    seedComponents(QJsonArray{QJsonObject{{"Filename", "nic.zip"}, {"Version", "2.1"}}},
                   // The adapter tries each read three times: six GETs fail two reads.
                   {{"unavailable", QJsonObject{{kComponentPath, 6}}}});
    const int logMark = commandtest::logRecords().size();
    mark();
    HSharedPtr item;
    EXPECT_EQ(task.readTaskQueueItem(kItemPath, item), 0);
    bool ok = false;
    const HSharedPtr component = item->getHIntent(QStringLiteral("component"), &ok);
    ASSERT_TRUE(ok && component);
    EXPECT_EQ(component->getString(QStringLiteral("version"), &ok), QStringLiteral("2.1"));
    EXPECT_EQ(errorLines(logMark), (QStringList{unavailableLine(1), unavailableLine(2)}));
    EXPECT_EQ(sleeps.milliseconds(), (std::vector<long>{5000, 5000}));
    EXPECT_EQ(sent(QStringLiteral("GET"), kComponentPath).size(), 7);
    // All six seeded faults were used up, so the success came after them and not around them.
    EXPECT_EQ(m_sim->journal(QStringLiteral("fault")).size(), 6);
}

// The reader gives up after five reads, yet the item keeps what its own document gave it. A caller
// therefore gets a non-zero result together with a filled record that has no component child. The
// 100 seeded faults outnumber the 15 GETs, so the component never comes back during the test.
TEST_F(ItemReader, ComponentNeverAvailableGivesTheFifthReadsCodeAndNoChild)
{
    seedItem({{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"Name", "NIC"}, {"Component", kComponentPath}});
    seedComponents(QJsonArray{QJsonObject{{"Filename", "nic.zip"}}},
                   {{"unavailable", QJsonObject{{kComponentPath, 100}}}, {"status", 404}});
    const int logMark = commandtest::logRecords().size();
    mark();
    HSharedPtr item;
    EXPECT_EQ(task.readTaskQueueItem(kItemPath, item), 72); // the read's own code for 404
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->hasMember(QStringLiteral("component")));
    bool ok = false;
    EXPECT_EQ(item->getString(QStringLiteral("name"), &ok), QStringLiteral("NIC"));
    // 2 is the code of "InProgress"; the record holds the state as a number, not as its name.
    EXPECT_EQ(item->getLongLong(QStringLiteral("state"), &ok), 2);
    QStringList expected;
    // Four lines and four pauses for five reads: the last failure is returned at once, with
    // neither a retry line nor a wait.
    for (int attempt = 1; attempt <= 4; ++attempt)
        expected << unavailableLine(attempt);
    EXPECT_EQ(errorLines(logMark), expected);
    EXPECT_EQ(sleeps.milliseconds(), (std::vector<long>{5000, 5000, 5000, 5000}));
    // Five reads of the component, each the adapter's three tries.
    EXPECT_EQ(sent(QStringLiteral("GET"), kComponentPath).size(), 15);
}

// Unlike a component, an item that cannot be read is not waited for. The caller still gets a
// record to look at, but an empty one, so there is no component path to follow.
TEST_F(ItemReader, RefusedItemReadGivesAnEmptyRecordAndNoComponentRead)
{
    seedItem({{"Command", "ApplyUpdate"}, {"Component", kComponentPath}});
    seedComponents(QJsonArray{QJsonObject{{"Filename", "nic.zip"}}});
    // Three faults cover the adapter's three tries of one read; with two, the third try would get
    // through and the read would succeed.
    act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                       {"status", 500},
                                       {"count", 3},
                                       {"match", QJsonObject{{"method", "GET"}, {"path", kItemPath}}}});
    mark();
    HSharedPtr item;
    EXPECT_EQ(task.readTaskQueueItem(kItemPath, item), 18);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->memberCount(), 0);
    EXPECT_EQ(sent(QStringLiteral("GET"), kComponentPath).size(), 0);
    EXPECT_TRUE(sleeps.milliseconds().empty());
}

// The nested Result record must arrive as a nested JSON object, and the body must hold the three
// members set here and nothing more.
TEST_F(ItemReader, PatchSendsOnePatchOfTheItem)
{
    seedItem({{"Command", "ApplyUpdate"}, {"State", "InProgress"}});
    HSharedPtr body(new CHIntent());
    body->setString(QStringLiteral("State"), QStringLiteral("Complete"));
    body->setString(QStringLiteral("ResultLog"), QStringLiteral("x"));
    HSharedPtr result(new CHIntent());
    result->setString(QStringLiteral("MessageId"), QStringLiteral("Success"));
    body->setHIntent(QStringLiteral("Result"), result);
    mark();
    EXPECT_EQ(task.patchTaskQueueItem(kItemPath, body), 0);
    const QList<nstest::Sent> patches = sent(QStringLiteral("PATCH"));
    ASSERT_EQ(patches.size(), 1);
    EXPECT_EQ(patches[0].path, kItemPath);
    EXPECT_EQ(patches[0].body, (QJsonObject{{"State", "Complete"},
                                            {"ResultLog", "x"},
                                            {"Result", QJsonObject{{"MessageId", "Success"}}}}));
    // Looks at the simulator's stored item, under its lower-case path, to show that the PATCH took
    // effect and was not merely sent.
    EXPECT_EQ(document(kItemPath.toLower()).value(QStringLiteral("State")).toString(), QStringLiteral("Complete"));
}

TEST_F(ItemReader, DownloadBringsTheServedFileByteForByte)
{
    QTemporaryDir served;
    ASSERT_TRUE(served.isValid());
    // Pseudo-random bytes rather than text, so that a transfer which cuts, converts or reorders
    // data shows in the comparison.
    const QByteArray data = vektest::pseudoRandomBytes(7000);
    ASSERT_TRUE(vektest::writeFile(served.filePath(QStringLiteral("nic.zip")), data));
    seedComponents(QJsonArray{QJsonObject{{"Filename", "nic.zip"}}}, {{"directory", served.path()}});
    const QString target = QStringLiteral("/opt/vek/tmp/staging/nic.zip");
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp/staging")));
    const int before = m_sim->journal(QStringLiteral("repository")).size();
    EXPECT_EQ(task.downloadComponent(QStringLiteral("nic.zip"), target), 0);
    EXPECT_EQ(vektest::readFile(target), data);
    // Asks just for growth, because the number of repository entries for one download is not part
    // of what is tested.
    EXPECT_GT(m_sim->journal(QStringLiteral("repository")).size(), before);

    // This name is not in the served directory. The download must fail and leave no file at the
    // target, which a later step could take for a component.
    const QString missing = QStringLiteral("/opt/vek/tmp/staging/gone.zip");
    EXPECT_NE(task.downloadComponent(QStringLiteral("gone.zip"), missing), 0);
    EXPECT_FALSE(QFileInfo::exists(missing));

    // Nothing reaches the controller for an empty destination.
    const int mark = m_sim->journal(QStringLiteral("repository")).size();
    EXPECT_EQ(task.downloadComponent(QStringLiteral("nic.zip"), QString()), 1);
    EXPECT_EQ(m_sim->journal(QStringLiteral("repository")).size(), mark);
}
