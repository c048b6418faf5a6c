// The progress watcher on its own thread during real engine runs: the
// stand-in's progress steps rewrite the execution-details file, and what the
// watcher publishes is read back from the simulator's journal as the agent's
// AdditionalMessageIDs writes, in order.
#include "enginefixture.h"

#include "engine/engineconstants.h"

using namespace enginetest;

namespace {

// The baseline key is left out of the step when it is empty, so a step can describe a change of
// the node alone.
QJsonObject step(int atMs, const QJsonObject &node, const QString &baseline = QString())
{
    QJsonObject s{{"atMs", atMs}, {"node", node}};
    if (!baseline.isEmpty())
        s.insert(QStringLiteral("baseline"), baseline);
    return s;
}

// Leaves status_args out altogether, unlike the overload below, which writes the key even for an
// empty string. The case "completed with empty arguments first" needs that difference.
QJsonObject code(const QString &statusCode)
{
    return {{"status_code", statusCode}};
}

QJsonObject code(const QString &statusCode, const QString &arguments)
{
    return {{"status_code", statusCode}, {"status_args", arguments}};
}

} // namespace

class ProgressWatcher : public EngineRoad
{
protected:
    void SetUp() override
    {
        EngineRoad::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure is
        // asked for here before an agent is registered on a half-built fixture.
        if (HasFatalFailure())
            return;
        registerAgent();
    }

    // The agent's AdditionalMessageIDs writes since `from`, each as the first
    // entry's "id" or "id(arg|arg)"; every write must hold ten entries, the
    // other nine empty.
    QStringList published(int from)
    {
        QStringList out;
        for (const QJsonObject &r : records(from)) {
            if (r.value("path").toString().compare(metadatatest::kSettingsPath, Qt::CaseInsensitive) != 0)
                continue;
            const QJsonObject body = QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
            const QJsonArray list = body.value(QStringLiteral("AdditionalMessageIDs")).toArray();
            // A write to the settings path that carries no AdditionalMessageIDs yields an empty
            // array here and is skipped, so other settings may be written during a run without
            // disturbing the result.
            if (list.isEmpty())
                continue;
            EXPECT_EQ(list.size(), 10);
            for (int i = 1; i < list.size(); ++i)
                EXPECT_EQ(list.at(i).toObject().value("MessageID").toString(), QString());
            const QJsonObject first = list.at(0).toObject();
            QString entry = first.value("MessageID").toString();
            // The parentheses follow the presence of MessageArgs, not its content: a message
            // without the key reads "N1", and one with an empty array would read "N1()".
            if (first.contains(QStringLiteral("MessageArgs"))) {
                QStringList args;
                for (const QJsonValue &a : first.value("MessageArgs").toArray())
                    args << a.toString();
                entry += QLatin1Char('(') + args.join(QLatin1Char('|')) + QLatin1Char(')');
            }
            out << entry;
        }
        return out;
    }
    // One verify run of the stand-in with these steps; what was published.
    QStringList watch(const QJsonObject &verify)
    {
        auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"), {{"verify", verify}});
        // Taken after the adapter has been made, so that journal records from its creation are not
        // counted as progress of the run.
        const int from = journalSize();
        EXPECT_EQ(runOperation(*adapter, QStringLiteral("Verify")), EngineRunSuccess);
        return published(from);
    }
};

TEST_F(ProgressWatcher, PublishesWhatIsNewInEachChange)
{
    // A completed code with arguments is expected to be published as the in-progress code, with
    // the same prefix and the arguments split at the comma: "fw.bin,2" becomes "(fw.bin|2)".
    const QString completed = QStringLiteral("RUK.1.0.DeploymentCompleted");
    const QString inProgress = QStringLiteral("RUK.1.0.ComponentDeploymentInProgress");
    struct Case
    {
        const char *name;
        QJsonArray steps;
        // Traced for "baseline follows an unchanged node": the step at 100 publishes the node code
        // N1, the one at 300 has the same node and so gives B1, and the one at 500 gives B2. A
        // step that brings nothing new adds no entry, as the third step of the completed case
        // shows.
        QStringList expected;
    } cases[] = {
        {"node codes change",
         {step(100, code("RUK.1.0.Inventory")), step(300, code("RUK.1.0.Deploying"))},
         {"RUK.1.0.Inventory", "RUK.1.0.Deploying"}},
        {"baseline follows an unchanged node",
         {step(100, code("N1"), "B1"), step(300, code("N1"), "B1"), step(500, code("N1"), "B2")},
         {"N1", "B1", "B2"}},
        {"deployment completed with new arguments",
         {step(100, code(completed, "fw.bin,2"), "B1"), step(300, code(completed, "fw.bin,2"), "B1"),
          step(500, code(completed, "fw.bin,2"), "B1")},
         {inProgress + "(fw.bin|2)", "B1"}},
        {"completed without a dot", {step(100, code("DeploymentCompleted", "x"))}, {"ComponentDeploymentInProgress(x)"}},
        {"completed with empty arguments first",
         {step(100, code(completed, "")), step(300, code(completed, ""), "B9")},
         {"B9"}},
        {"arguments change under one code",
         {step(100, code("N2", "a")), step(300, code("N2", "b")), step(500, code("N2", "b"))},
         {"N2(a)", "N2(b)"}},
        {"two nodes: the baseline is used",
         {QJsonObject{{"atMs", 100}, {"node", code("N3")}, {"nodes", 2}, {"baseline", "B3"}}},
         {"B3"}},
        {"cut-off document, then a good one",
         {QJsonObject{{"atMs", 100}, {"node", code("N4")}, {"partial", true}}, step(300, code("N4"))},
         {"N4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The delay of 700 ms lies beyond the latest step at 500 ms, so the engine is still
        // running when the last change is written.
        EXPECT_EQ(watch({{"progress", c.steps}, {"delayMs", 700}}), c.expected);
    }
    // The log is read after all the cases, so these counts are lower bounds. The arguments are
    // logged in their raw comma form, although they are published split.
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("RUK Granular status update Node Status Code is  RUK.1.0.Inventory\n")), 1);
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("RUK Granular status update Baseline Status Code is  B2\n")), 1);
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("RUK Granular status update Node Args are is  fw.bin,2\n")), 1);
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Error in reading the file")), 1);
}

TEST_F(ProgressWatcher, FileOfAnEarlierRunIsNotTakenForThisOne)
{
    const QString stale = kDetailsDir + QStringLiteral("/RUK_Execution_Details_stale.xml");
    ASSERT_TRUE(vektest::writeFile(stale, "<executiondetails><noderesults><node><name>localhost</name>"
                                          "<status_code>Stale</status_code></node></noderesults></executiondetails>"));
    // Left by an earlier run: the newest file when the watcher first looks,
    // before the engine has written its own.
    ASSERT_TRUE(vektest::ageFile(stale, 60));
    // Had the stale file been taken for this run's, "Stale" would stand in the list before
    // "Fresh"; the comparison of the whole list rules that out.
    EXPECT_EQ(watch({{"progress", QJsonArray{step(200, code("Fresh"))}}, {"delayMs", 450}}), QStringList{"Fresh"});

    // The engine rewriting that very file is followed.
    EXPECT_EQ(watch({{"progress", QJsonArray{step(200, code("Rewritten"))}},
                     {"detailsFile", "RUK_Execution_Details_stale.xml"},
                     {"delayMs", 450}}),
              QStringList{"Rewritten"});
}

TEST_F(ProgressWatcher, LastChangeBeforeTheEngineEndsIsStillPublished)
{
    // The poll outlasts the run: the change is read by the final pass.
    CRukGranularUpdate::s_pollIntervalMs = 600;
    // The change comes at 50 ms and the run lasts about 100 ms, so both fall inside a single poll
    // interval of 600 ms.
    EXPECT_EQ(watch({{"progress", QJsonArray{step(50, code("Last"))}}, {"delayMs", 100}}), QStringList{"Last"});
}

TEST_F(ProgressWatcher, NoFileNothingPublished)
{
    // Counted before the run because the log may already hold such lines; exactly one more shows
    // that the watcher was started and also ended without ever finding a file.
    const int stopped = logLines(LOG_INFO, QStringLiteral("Stopped File Watcher"));
    EXPECT_EQ(watch({{"noDetails", true}, {"delayMs", 200}}), QStringList());
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Stopped File Watcher")), stopped + 1);
}

TEST_F(ProgressWatcher, StopDuringASleepEndsAfterIt)
{
    // The stop is requested right after the start, so the thread may have to finish one sleep of
    // 300 ms first. The bound of 3000 ms leaves room for a slow host while still catching a stop
    // that is not noticed.
    CRukGranularUpdate::s_pollIntervalMs = 300;
    CRukGranularUpdate watcher(QStringList(), nullptr);
    QElapsedTimer timer;
    timer.start();
    watcher.start();
    watcher.stopWatching();
    // Waiting comes before the watcher goes out of scope, so that the object is not destroyed
    // under its running thread; a thread still alive after 5000 ms makes this false.
    EXPECT_TRUE(watcher.wait(5000));
    EXPECT_LT(timer.elapsed(), 3000);
}
