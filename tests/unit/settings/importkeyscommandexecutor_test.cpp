// IMPORTKEYS through execute: which folder the gate takes, the Installing
// refusal with both its texts, and the import's result turned into the texts.
#include "../application/servicecommandfixture.h"

#include "engine/securityutilitylinux.h"
#include "settings/importkeyscommandexecutor.h"

#include <QTemporaryDir>

using namespace servicecommandtest;

namespace {

// Records the folders it was asked to import and answers a set result.
class RecordingSecurity : public CSecurityUtility
{
public:
    int verifyComponents(const QString &) override { return 1; }
    int checkRpmSignature(const QString &) override { return 1; }
    int verifyEngineFiles(const QString &) override { return 1; }
    int importKnownKeys() override { return 1; }
    int checkKnownSignerKey(const QString &) override { return 1; }
    int importPublicKeys(const QString &keyDirectory) override
    {
        folders << keyDirectory;
        return result;
    }
    QStringList folders;
    int result = 0;
};

HSharedPtr keyRecord(const QString &value)
{
    HSharedPtr r(new CHIntent());
    r->setString(QStringLiteral("parameter_name"), QStringLiteral("IMPORTKEYS"));
    r->setString(QStringLiteral("parameter_value"), value);
    return r;
}

const QString kDone = QStringLiteral("The Import of the public keys has been successfully done.");
const QString kFailed = QStringLiteral("The Import of public keys has failed. Check Logs for more details.");
const QString kMalformed =
    QStringLiteral("The Import of public keys has failed. The command was not structured correctly.");
const QString kInstalling = QStringLiteral("The Import of public keys has failed since the status is Installing.");

class ImportKeys : public ServiceCommandTest
{
};

} // namespace

TEST_F(ImportKeys, GateAndResults)
{
    const struct
    {
        const char *name;
        QString requestStatus;
        QStringList values;
        int importResult;
        int result;
        QStringList folders;
        QStringList console;
    } cases[] = {
        {"one folder", "Idle", {"/k1"}, 0, 0, {"/k1"}, {kDone}},
        {"the last folder wins", "Idle", {"/k1", "/k2"}, 0, 0, {"/k2"}, {kDone}},
        {"an empty value is passed over", "Staged", {"/k1", ""}, 0, 0, {"/k1"}, {kDone}},
        {"import fails", "Idle", {"/k1"}, 1, 1, {"/k1"}, {kFailed}},
        {"no folder", "Idle", {""}, 0, 1, {}, {kMalformed}},
        {"no record", "Idle", {}, 0, 1, {}, {kMalformed}},
        {"installing", "installing", {"/k1"}, 0, 1, {}, {kInstalling, kMalformed}},
        {"installing without folder", "Installing", {}, 0, 1, {}, {kInstalling, kMalformed}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setRequestState(c.requestStatus);
        auto security = QSharedPointer<RecordingSecurity>::create();
        security->result = c.importResult;
        HIntentList records;
        for (const QString &v : c.values)
            records << keyRecord(v);
        CImportKeysCommandExecutor importKeys(false, false, m_metadata.get(), m_nyr.get(), security, records);
        int result = -1;
        EXPECT_EQ(printed([&] { result = importKeys.execute(); }), c.console);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(security->folders, c.folders);
    }
}

// The real import of a folder without key files fails and says so; silent,
// nothing reaches the console.
TEST_F(ImportKeys, FolderWithoutKeysFailsThroughTheRealImport)
{
    QTemporaryDir keys;
    ASSERT_TRUE(keys.isValid());
    setRequestState(QStringLiteral("Idle"));
    const QString cwd = QDir::currentPath();
    for (bool silent : {false, true}) {
        CImportKeysCommandExecutor importKeys(false, silent, m_metadata.get(), m_nyr.get(),
                                              QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()),
                                              {keyRecord(keys.path())});
        int result = -1;
        EXPECT_EQ(printed([&] { result = importKeys.execute(); }), silent ? QStringList() : QStringList{kFailed});
        EXPECT_EQ(result, 1);
        EXPECT_EQ(QDir::currentPath(), cwd);
    }
}
