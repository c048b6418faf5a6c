// The bundle database's self-discovery components: the first statement
// character for character, then databases built with the fixture builder as
// a table over what the catalogue and the package folder hold.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "../global/globaltesthelpers.h"
#include "hintent/dbconnectionpool.h"
#include "staging/stagecommandexecutor.h"
#include "stagingtesthelpers.h"
#include "testhelpers.h"

namespace {

const QString kWork = QStringLiteral("/tmp/bundledb");
const QString kPackages = QStringLiteral("/tmp/bundledb/packages");
const QString kDatabase = QStringLiteral("/tmp/bundledb/db/BaselineDB.pdb");

class QueryStage : public CStageCommandExecutor
{
public:
    QueryStage() : CStageCommandExecutor(false, true, nullptr, nullptr, {}, {}, false, false) {}
};

class BundleDatabase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        QDir(kWork).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kPackages));
        ASSERT_TRUE(QDir().mkpath(kWork + QStringLiteral("/db")));
    }
    void TearDown() override
    {
        QDir(kWork).removeRecursively();
        CGlobal::closeGlobalLogger();
    }
    static bool database(const QByteArray &description)
    {
        return vektest::runProgram(QStringLiteral("python3"),
                                   {stagingtest::bundleMediaScript(), QStringLiteral("bundle-db"), kDatabase,
                                    QString::fromUtf8(description)}) == 0;
    }
    static void packages(const QStringList &names)
    {
        for (const QString &name : names)
            ASSERT_TRUE(vektest::writeFile(kPackages + QLatin1Char('/') + name, "pkg"));
    }
};

TEST_F(BundleDatabase, TheFirstStatementIsWrittenOutWhole)
{
    const QString c = QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING");
    const QString t3 = QStringLiteral("\t\t\t");
    const QString t4 = QStringLiteral("\t\t\t\t");
    const QString expected =
        QStringLiteral("select DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey where "
                       "[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG AND "
                       "([CComponent].component_file_name_h_STRING like \"%.rpm\" OR "
                       "[CComponent].component_file_name_h_STRING like \"%.rared\") AND "
                       "([CSWKey].sw_key_expected_path_h_STRING like \"%:sd:%\" OR ")
        + QStringLiteral("(") + c + QStringLiteral(" like \"%firmware%\"") + t3                      //
        + QStringLiteral("AND (") + c + QStringLiteral(" like \"%:QLOGIC%\"") + t4                   //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:EMULEX%\"") + t4                     //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:BROCADE%\"") + t4                    //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:NIC%\"") + t4                        //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:INTEL_NIC%\"") + t4                  //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:NETXEN_NIC%\"") + t4                 //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:TAPE%\"") + t4                       //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:SEP%\"") + t4                        //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:BPM%\"") + t4                        //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:broadcom%\"") + t4                   //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:sashba%\"") + t4                     //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:lom%\"") + t4                        //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:legacy%\"") + t4                     //
        + QStringLiteral("OR ") + c + QStringLiteral(" like \"%:sactrl%\"") + t4                     //
        + QStringLiteral(")") + t3 + QStringLiteral(")\t\t") + QStringLiteral(")");
    EXPECT_EQ(CStageCommandExecutor::selfDiscoveryStatement(), expected);
}

TEST_F(BundleDatabase, ComponentsAsTheCatalogueAndThePackageFolderHaveThem)
{
    struct Row
    {
        const char *name;
        QByteArray description;
        QStringList packages;
        int result;
        QStringList components;
        bool firstFails;
    };
    const QByteArray catalogue = R"({"components": [[1, "sd.rpm"], [2, "fw.rared"], [3, "plain.rpm"],
                                                     [4, "gone.rpm"], [5, "fwnotag.rpm"], [6, "x.rpm"],
                                                     [7, "../x.rpm"], [8, "sd.txt"]],
                                     "keys": [[1, "a:SD:b"], [2, "x:firmware:y:emulex"], [3, "x:other"],
                                              [4, "x:sd:y"], [5, "firmware:z"], [6, "x:sd:"],
                                              [7, "x:sd:"], [8, "x:sd:"]]})";
    const Row rows[] = {
        {"tags, a missing file, an extra and capitals", catalogue,
         {"sd.rpm", "fw.rared", "plain.rpm", "fwnotag.rpm", "X.RPM", "extra.rared", "x.rpm"}, 0,
         {"sd.rpm", "fw.rared", "x.rpm", "extra.rared", "X.RPM"}, false},
        {"no key carries a tag", R"({"components": [[1, "a.rpm"]], "keys": [[1, "x:none"]]})",
         {"a.rpm", "b.rpm"}, 0, {"b.rpm"}, false},
        {"no CSWKey table", R"({"components": [[1, "a.rpm"], [2, "b.rpm"]], "keys": null})",
         {"a.rpm", "c.rared"}, 0, {"c.rared"}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(kPackages).removeRecursively();
        QDir().mkpath(kPackages);
        QFile::remove(kDatabase);
        ASSERT_TRUE(database(row.description));
        packages(row.packages);
        // The statement's tabs aside: the log keeps them.
        const QString failed = QStringLiteral("Unable to execute the statement: ")
                               + CStageCommandExecutor::selfDiscoveryStatement().section(QLatin1Char('\t'), 0, 0);
        const int before = globaltest::countLogLines(LOG_ERROR, failed);
        QueryStage stage;
        QStringList components;
        EXPECT_EQ(stage.readBaselineComponents(components, kDatabase, kPackages), row.result);
        EXPECT_EQ(components, row.components) << components.join(' ').toStdString();
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, failed), before + (row.firstFails ? 1 : 0));
    }
}

TEST_F(BundleDatabase, NeitherStatementRunsOnAFileThatIsNoDatabase)
{
    ASSERT_TRUE(vektest::writeFile(kDatabase, QByteArray("not a database, but long enough to be read as a header....")));
    packages({"a.rpm"});
    QueryStage stage;
    QStringList components;
    EXPECT_EQ(stage.readBaselineComponents(components, kDatabase, kPackages), 1);
    EXPECT_TRUE(components.isEmpty());
}

TEST_F(BundleDatabase, ThePoolIsLeftAsItWasAndTheCopyGetsNoJournal)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    const QString before = pool.path();
    ASSERT_TRUE(database(R"({"components": [[1, "a.rpm"]], "keys": [[1, "x:sd:"]]})"));
    packages({"a.rpm"});
    QueryStage stage;
    QStringList components;
    EXPECT_EQ(stage.readBaselineComponents(components, kDatabase, kPackages), 0);
    EXPECT_EQ(components, QStringList{QStringLiteral("a.rpm")});
    EXPECT_EQ(pool.path(), before);
    EXPECT_FALSE(QFile::exists(kDatabase + QStringLiteral("-wal")));
    EXPECT_FALSE(QFile::exists(kDatabase + QStringLiteral("-shm")));
}

} // namespace
