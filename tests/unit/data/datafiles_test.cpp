// The data files the build makes: every name the adapter's path tables use,
// reproducible gzip bytes that hold the source JSON, registries that carry
// exactly the program's message ids, and the fixture that installs them.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "datafiles.h"
#include "global/messageids.h"
#include "testhelpers.h"

namespace {

// A failed run of gzip gives an empty array, and so does an archive of nothing. A caller that
// compares the result with a source must therefore first make sure that the source is not empty,
// or a broken archive could match it.
QByteArray gunzip(const QString &path)
{
    QByteArray out;
    const int rc = vektest::runProgram(QStringLiteral("gzip"), {QStringLiteral("-dc"), path}, &out);
    return rc == 0 ? out : QByteArray();
}

// Bytes that do not parse give an empty object, and so does valid JSON whose root is an array,
// because QJsonDocument::object() is empty then. An isEmpty() check on the result thus covers a
// missing file, broken JSON and a wrong root at once.
QJsonObject jsonObject(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
}

QString built(const QString &name)
{
    return vektest::builtDataDir() + QLatin1Char('/') + name;
}

} // namespace

TEST(DataFiles, EveryNameOfBothPathTablesIsBuilt)
{
    const QStringList plain = {"VEKProvider_Lyn10.json", "VEKProvider.json", "VEKTasksettings.json",
                               "VEKSettings_Lyn10.json", "VEKSettings.json", "VEK_Lyn10.json"};
    for (const QString &name : plain) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(jsonObject(vektest::readFile(built(name))).isEmpty());
    }
    // The report's registry is the source the controller's registry is made of.
    EXPECT_EQ(vektest::readFile(built(QStringLiteral("VEKRegistryEN_Redfish.json"))),
              vektest::readFile(vektest::sourceDir() + QStringLiteral("/data/registry/VEKRegistryEN.json")));
    // gzip name -> source under data/
    const QList<QPair<QString, QString>> zipped = {
        {"VEKRegistryEN", "registry/VEKRegistryEN.json"},
        {"VEKRegistryJP", "registry/VEKRegistryJP.json"},
        {"VEKSchema", "schema/VEKSchema.json"},
        {"VEKSettingsSchema", "schema/VEKSettingsSchema.json"},
        {"VEKTasksettings", "schema/VEKTasksettings.json"},
        {"VEKSystemInventorySchema", "schema/VEKSystemInventorySchema.json"},
    };
    // Each source is built under two names. `previous` starts empty for every source, so the first
    // variant is only compared with the source and the second one also with the first.
    for (const auto &z : zipped) {
        const QByteArray source = vektest::readFile(vektest::sourceDir() + QStringLiteral("/data/") + z.second);
        // Without this stop an unreadable source would be empty and would equal the empty result
        // of a failed gunzip, so the comparison below would pass for nothing.
        ASSERT_FALSE(source.isEmpty()) << z.second.toStdString();
        QByteArray previous;
        for (const char *variant : {"_Redfish_zipped.json.gz", "_Legacy_zipped.json.gz"}) {
            const QString name = z.first + QLatin1String(variant);
            SCOPED_TRACE(name.toStdString());
            const QByteArray bytes = vektest::readFile(built(name));
            // Ten bytes are the fixed part of a gzip header. The size is asserted because the
            // lines below index into it, and reading past the end of a QByteArray is not allowed.
            ASSERT_GE(bytes.size(), 10);
            EXPECT_EQ(quint8(bytes[0]), 0x1f);
            EXPECT_EQ(quint8(bytes[1]), 0x8b);
            // Bit 0x08 of the flag byte says that a file name follows the header, and bytes 4 to 7
            // hold the modification time. Either would make the bytes depend on the name or moment
            // of the build, and the two variants could then differ.
            EXPECT_EQ(quint8(bytes[3]) & 0x08, 0) << "file name stored";
            EXPECT_EQ(bytes.mid(4, 4), QByteArray(4, '\0')) << "time stored";
            EXPECT_EQ(gunzip(built(name)), source);
            if (!previous.isEmpty()) {
                EXPECT_EQ(bytes, previous); // both names, one set of bytes
            }
            previous = bytes;
        }
    }
}

TEST(DataFiles, RegistriesHoldExactlyTheProgramsMessageIds)
{
    // The ids are found by asking for the name of every code from 0 to 999; codes without a name
    // answer an empty string and are left out. A message code of 1000 or more would need a higher
    // bound here.
    QSet<QString> ids;
    for (int code = 0; code < 1000; ++code) {
        const QString name = messageIdName(code);
        if (!name.isEmpty())
            ids.insert(name);
    }
    ASSERT_FALSE(ids.isEmpty());
    for (const char *name : {"VEKRegistryEN_Redfish_zipped.json.gz", "VEKRegistryJP_Redfish_zipped.json.gz"}) {
        SCOPED_TRACE(name);
        const QJsonObject registry = jsonObject(gunzip(built(QLatin1String(name))));
        const QJsonObject messages = registry.value(QStringLiteral("Messages")).toObject();
        const QStringList keys = messages.keys();
        // Comparing sets fails in both directions: for an id the registry lacks and for a registry
        // entry the program does not know. The order of the keys plays no part.
        EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()), ids);
        for (const QString &key : keys)
            EXPECT_FALSE(messages.value(key).toObject().value(QStringLiteral("Message")).toString().isEmpty());
    }
}

TEST(DataFiles, ProviderDescriptionsNameTheRootNamespaceWithAType)
{
    for (const auto &c : {qMakePair(QStringLiteral("VEKProvider_Lyn10.json"), QStringLiteral("/redfish/v1/systems/1/kivvek/")),
                          qMakePair(QStringLiteral("VEKProvider.json"), QStringLiteral("/rest/v1/systems/1/kivvek"))}) {
        SCOPED_TRACE(c.first.toStdString());
        const QJsonArray resources =
            jsonObject(vektest::readFile(built(c.first))).value(QStringLiteral("Resources")).toArray();
        // The size must be asserted before resources[0] is read. A file that is missing or does
        // not parse ends here too, since it gives an array of size 0.
        ASSERT_EQ(resources.size(), 1);
        EXPECT_EQ(resources[0].toObject().value(QStringLiteral("href")).toString(), c.second);
        EXPECT_FALSE(resources[0].toObject().value(QStringLiteral("Type")).toString().isEmpty());
    }
}

TEST(DataFiles, FixtureFillsThePrivateDataDirectory)
{
    ASSERT_TRUE(vektest::installDataFiles());
    // Comparing contents rather than mere presence also catches a stale or cut-off copy in the
    // installed directory.
    for (const QString &name : vektest::builtDataFiles())
        EXPECT_EQ(vektest::readFile(QStringLiteral("/opt/vek/data/") + name), vektest::readFile(built(name)))
            << name.toStdString();
    // Six plain files, twelve gzip forms, the agent's own registry as the
    // status report reads it and the help text.
    EXPECT_EQ(vektest::builtDataFiles().size(), 20);
}
