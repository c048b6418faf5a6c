// libFuzzer target for the engine's reports as the adapter reads them: any
// text as the combined report (staging and verification readings) and as the
// install details. A reading answers 0 or 1, and after 1 the caller's list is
// empty; the inventory document lists exactly the components read and counts
// exactly its records; the deploy results answer an engine outcome and leave
// the document as it was when the text is no document at all; the component
// check and the activation results answer 0 or 1, the node status "Success".
#include "fuzzsupport.h"

#include "engine/kivrukadapter.h"
#include "hintent/chintent.h"
#include "records/namespacerecords.h"

#include <QDir>
#include <QFile>

#include <cstdint>

using vekfuzz::check;

namespace {

const QString kEngineDir = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kDetailsDir = QStringLiteral("/var/log/ruk/localhost");

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = QDir().mkpath(kEngineDir) && QDir().mkpath(kDetailsDir);
    check(ready, QStringLiteral("the engine folders cannot be made"));
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    check(writeAll(kEngineDir + QStringLiteral("/RUK_Combined_Report.xml"), bytes)
              && writeAll(kDetailsDir + QStringLiteral("/RUK_InstallDetails.xml"), bytes),
          QStringLiteral("the reports cannot be written"));
    const bool isDocument = !CHIntent::fromXmlFile(kDetailsDir + QStringLiteral("/RUK_InstallDetails.xml")).isNull();

    for (const bool verification : {false, true}) {
        CKIVRUKAdapter adapter(kEngineDir, kEngineDir, nullptr, false, true);
        HIntentList needsInstall{HSharedPtr(new CHIntent())};
        bool ownFound = false;
        QString ownFile;
        bool nothingToInstall = false;
        const int read = adapter.readCombinedReport(needsInstall, ownFound, ownFile, nothingToInstall, verification);
        check(read == 0 || read == 1, QStringLiteral("reading answered %1").arg(read));
        check(read == 0 || needsInstall.isEmpty(), QStringLiteral("a failed reading left components"));

        CKIVToolsSystemInventoryNS document;
        const int inventory = adapter.getInventoryResults(document);
        check(inventory == 0 || inventory == 80, QStringLiteral("inventory answered %1").arg(inventory));
        bool ok = false;
        const int count = document.getInt(QStringLiteral("ComponentCount"), &ok);
        const HIntentList records = document.getHIntentList(QStringLiteral("ComponentInventory"), &ok);
        check(count == records.size(), QStringLiteral("%1 counted beside %2 records").arg(count).arg(records.size()));
        check(records.size() == needsInstall.size(), QStringLiteral("the document does not list what was read"));

        const QByteArray before = document.toJsonUtf8();
        const int deployed = adapter.updateDeployResults(document);
        check(deployed >= 1 && deployed <= 7, QStringLiteral("deploy results answered %1").arg(deployed));
        check(isDocument || document.toJsonUtf8() == before, QStringLiteral("an unreadable report changed the document"));

        const int present = adapter.compareComponents(document, QStringList());
        check(present == 0 || present == 1, QStringLiteral("component check answered %1").arg(present));
        const int activated = adapter.updateActivationResults(document, verification);
        check(activated == 0 || activated == 1, QStringLiteral("activation answered %1").arg(activated));
        check(document.getString(QStringLiteral("NodeStatus"), &ok) == QLatin1String("Success"),
              QStringLiteral("the node status is not Success after activation"));
    }
    return 0;
}
