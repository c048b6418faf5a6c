#pragma once
// Small hand-written engine reports for the report readers' tables, the
// adapter's state as the tests read it, and documents compared whole as JSON.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "../global/globaltesthelpers.h"
#include "engine/kivrukadapter.h"
#include "hintent/chintent.h"
#include "testhelpers.h"

struct CKIVRUKAdapterProbe
{
    static QStringList pending(const CKIVRUKAdapter &a) { return a.pendingComponentNames; }
    static int failedCount(const CKIVRUKAdapter &a) { return a.failedDependencyComponents.size(); }
    static int signatureFailedCount(const CKIVRUKAdapter &a) { return a.signatureFailedComponents.size(); }
    static bool omitted(const CKIVRUKAdapter &a) { return a.reportHasOmittedComponents; }
    static HIntentList needsInstall(const CKIVRUKAdapter &a) { return a.needsInstallComponents; }
};

namespace enginetest {

inline const QString kStagingDir = QStringLiteral("/opt/vek/tmp/stagingdirectory");

// A case with an empty staging directory and an empty log.
class StagingDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startEmptyLog();
        QDir(kStagingDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kStagingDir));
    }
    void TearDown() override { QDir(kStagingDir).removeRecursively(); }
    void writeReport(const QString &xml)
    {
        ASSERT_TRUE(vektest::writeFile(kStagingDir + QStringLiteral("/RUK_Combined_Report.xml"), xml.toUtf8()));
    }
};

// One reading of the combined report and its outputs.
struct Reading
{
    HIntentList needsInstall;
    bool ownFound = false;
    QString ownFile;
    bool nothingToInstall = false;
    int read(CKIVRUKAdapter &adapter, bool verification)
    {
        return adapter.readCombinedReport(needsInstall, ownFound, ownFile, nothingToInstall, verification);
    }
};

// A table row's name as a test name: letters and digits, the rest "_".
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// The engine's full reason for a component refused for its signature.
inline const char kSignatureReason[] =
    "Signature validation failed on this component.Please download the component again from the Brel support web site.";

// One needs-install component.
inline QString component(const QString &file, const QString &name, const QString &version,
                         const QString &type = QStringLiteral("Firmware"), const QString &installed = QStringLiteral("1.0"),
                         const QString &reboot = QStringLiteral("No"))
{
    return QStringLiteral("<component><filename>%1</filename><name>%2</name><version>%3</version>"
                          "<installedversion>%4</installedversion><reboot_required>%5</reboot_required>"
                          "<typeofcomponent>%6</typeofcomponent></component>")
        .arg(file, name, version, installed, reboot, type);
}

// One inventory-section component.
inline QString kind(const QString &file, const QString &type)
{
    return QStringLiteral("<component><filename>%1</filename><typeofcomponent>%2</typeofcomponent></component>")
        .arg(file, type);
}

// One failed-dependency component; no reason leaves the list out.
inline QString failed(const QString &file, const QString &name, const QString &version, const QString &reason = QString())
{
    const QString reasons = reason.isNull()
                                ? QString()
                                : QStringLiteral("<failed_dependencies_list><failed_dependency>%1</failed_dependency>"
                                                 "</failed_dependencies_list>")
                                      .arg(reason);
    return QStringLiteral("<component><filename>%1</filename><name>%2</name><version>%3</version>%4</component>")
        .arg(file, name, version, reasons);
}

struct Report
{
    QString needs;              // the needs_install content; null: no such element
    QString inventory;          // the inventoryreport content; null: none
    QString failedDependencies; // the faileddependencyreport/system content; null: none
    QString hasFailed = QStringLiteral("false");
    QString hasOmitted = QStringLiteral("false");
};

inline QString render(const Report &r)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n<combinedreport><updatetobeappliedreport><system>");
    if (!r.needs.isNull())
        xml += r.needs.isEmpty() ? QStringLiteral("<needs_install/>")
                                 : QStringLiteral("<needs_install>%1</needs_install>").arg(r.needs);
    xml += QStringLiteral("<has_failed_dependencies>%1</has_failed_dependencies>"
                          "<has_omitted_components>%2</has_omitted_components></system></updatetobeappliedreport>")
               .arg(r.hasFailed, r.hasOmitted);
    if (!r.inventory.isNull())
        xml += QStringLiteral("<inventoryreport>%1</inventoryreport>").arg(r.inventory);
    if (!r.failedDependencies.isNull())
        xml += QStringLiteral("<faileddependencyreport><system>%1</system></faileddependencyreport>")
                   .arg(r.failedDependencies);
    return xml + QStringLiteral("</combinedreport>\n");
}

// A document as JSON, the members every fresh SystemInventory record names
// its resource with left out.
inline QJsonObject documentJson(const CHIntent &document)
{
    QJsonObject json = QJsonDocument::fromJson(document.toJsonUtf8()).object();
    for (const QString &key : json.keys())
        if (key.startsWith(QLatin1String("@odata")))
            json.remove(key);
    return json;
}

inline QJsonObject parseJson(const char *text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.object();
}

inline std::string show(const QJsonObject &json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Indented).toStdString();
}

// The file names of records, in order.
inline QStringList fileNames(const HIntentList &records, const QString &member = QStringLiteral("filename"))
{
    QStringList names;
    for (const HSharedPtr &r : records) {
        bool ok = false;
        names << r->getString(member, &ok);
    }
    return names;
}

} // namespace enginetest
