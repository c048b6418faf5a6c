// The staging reading of a combined report of 500 components (each in the
// inventory section too, and 50 failed dependencies) and the SystemInventory
// document built from it, beside the bare parse of the same file into records.
// Target: the reader and the document within twice the bare parse, since the
// reader's own work is lists and maps over what the parse builds.
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>

#include "testhelpers.h"

#include "engine/kivrukadapter.h"
#include "hintent/chintent.h"
#include "records/namespacerecords.h"

namespace {

const int kComponents = 500;
const int kFailed = 50;
const int kRounds = 15;

// The whole report is built in memory and written by one call, so a single size comparison tells
// whether it was all accepted.
bool writeReport(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray xml = "<?xml version=\"1.0\"?>\n<combinedreport>\n<updatetobeappliedreport><system><needs_install>\n";
    const char *kinds[] = {"Firmware", "Software", "Driver"};
    // Each component offers 1.2.i over an installed 1.1.i. Those with i divisible by 7 ask for a
    // reboot, 72 of the 500.
    for (int i = 0; i < kComponents; ++i) {
        const QByteArray n = QByteArray::number(i);
        xml += "<component><filename>component-" + n + "-1.2.3.x86_64.rpm</filename><name>Component " + n
               + " firmware and driver</name><version>1.2." + n + "</version><installedversion>1.1." + n
               + "</installedversion><reboot_required>" + (i % 7 ? "No" : "Yes") + "</reboot_required>"
               + "<typeofcomponent>Firmware</typeofcomponent></component>\n";
    }
    xml += "</needs_install><has_failed_dependencies>true</has_failed_dependencies>"
           "<has_omitted_components>false</has_omitted_components></system></updatetobeappliedreport>\n<inventoryreport>\n";
    // The same file names appear again here, so entries of the two sections can be matched. The
    // type now rotates with i % 3, while the first section says Firmware throughout.
    for (int i = 0; i < kComponents; ++i)
        xml += "<component><filename>component-" + QByteArray::number(i) + "-1.2.3.x86_64.rpm</filename>"
               + "<typeofcomponent>" + kinds[i % 3] + "</typeofcomponent></component>\n";
    xml += "</inventoryreport>\n<faileddependencyreport><system>\n";
    // Each failed entry requires a newer version of a component listed above: failed-3.rpm wants
    // component-3 at 1.3 or later, and the report offers 1.2.3.
    for (int i = 0; i < kFailed; ++i)
        xml += "<component><filename>failed-" + QByteArray::number(i) + ".rpm</filename><name>Failed " + QByteArray::number(i)
               + "</name><version>2.0</version><failed_dependencies_list><failed_dependency>Requires component-"
               + QByteArray::number(i) + " 1.3 or later</failed_dependency></failed_dependencies_list></component>\n";
    xml += "</system></faileddependencyreport>\n</combinedreport>\n";
    return file.write(xml) == xml.size();
}

} // namespace

int main()
{
    if (!vektest::enterBenchNamespace())
        return 1;
    QTemporaryDir dir;
    // The adapter below is given only the directory, so the report must have the file name it
    // looks for.
    const QString path = dir.filePath(QStringLiteral("RUK_Combined_Report.xml"));
    if (!dir.isValid() || !writeReport(path)) {
        std::fprintf(stderr, "cannot write the report\n");
        return 1;
    }

    int records = 0;
    // The parsed record is dropped at the end of each round, so building and releasing it are both
    // timed. The variable records is 1 if the last round gave a record, not a count.
    const double bare = vektest::medianMs(kRounds, [&] {
        const HSharedPtr report = CHIntent::fromXmlFile(path);
        records = report ? 1 : 0;
    });
    int inventory = 0;
    bool ok = true;
    const double reader = vektest::medianMs(kRounds, [&] {
        // A new adapter and empty lists in each round keep one round's results from shortening the
        // next.
        CKIVRUKAdapter adapter(dir.path(), dir.path(), nullptr, false, true);
        HIntentList needsInstall;
        bool ownFound = false;
        QString ownFile;
        bool nothing = false;
        // The call stands left of && so that it runs in every round, even after a failure, and one
        // failed round leaves ok false for good.
        ok = adapter.readCombinedReport(needsInstall, ownFound, ownFile, nothing, false) == 0 && ok;
        CKIVToolsSystemInventoryNS document;
        adapter.getInventoryResults(document);
        bool got = false;
        inventory = document.getHIntentList(QStringLiteral("ComponentInventory"), &got).size();
    });
    // Checked before any figure is printed, since a reader that skipped entries would look fast.
    // The document must hold one inventory record for each of the 500 components.
    if (!ok || records != 1 || inventory != kComponents) {
        std::fprintf(stderr, "the report was not read whole (%d inventory records)\n", inventory);
        return 1;
    }
    // The reader's time includes its own reading of the file, so a limit of 2 leaves about one
    // more parse's time for its lists and the document: 15 ms beside a 10 ms parse is 1.50x and
    // passes.
    const double ratio = reader / bare;
    std::printf("combined report: %d components, %d failed dependencies, %.0f KB\n", kComponents, kFailed,
                QFile(path).size() / 1024.0);
    std::printf("  readCombinedReport + getInventoryResults: %7.2f ms, %.2fx the bare parse (%.2f ms; target <= 2x)%s\n",
                reader, ratio, bare, vektest::missedUnless(ratio <= 2.0));
    return 0;
}
