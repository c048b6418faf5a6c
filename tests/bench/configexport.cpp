// The export of the full configuration (every entry, the internal block and
// the inventory file, as the deploy backup writes it) from the local records
// (target median <= 5 ms), beside CGlobal::writeTextFile of the same text
// alone, on tmpfs: the ratio shows what reading the settings and building
// the entries cost on top of the atomic file replacement.
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "channel/pask.h"
#include "global/cglobal.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "settings/exportconfigcommandexecutor.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

using benchroad::medianOf;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!benchroad::prepareAgent())
        return 1;
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    QDir().mkpath(QStringLiteral("/opt/vek/tmp/stagingdirectory"));
    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    PaskInitialize(nullptr);
    int rc = 1;
    {
        benchroad::AgentStack stack;
        CJsonInterface &store = stack.store;
        CVEKMetadataInterface &metadata = stack.metadata;
        store.setString(QStringLiteral("CVEKData"), QStringLiteral("StagingDirectory"),
                        QStringLiteral("/opt/vek/tmp/stagingdirectory"));
        const QString file = QStringLiteral("/opt/vek/tmp/bench_cfg.dat");
        HSharedPtr record(new CHIntent());
        record->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
        record->setString(QStringLiteral("parameter_value"), file);
        CExportConfigCommandExecutor exporter(false, true, true, &metadata, HIntentList{record}, true);
        const int rounds = 201;
        const double exportMs = medianOf(rounds, [&] { return exporter.execute() == 0; });
        QString text;
        const bool read = CGlobal::readTextFile(text, file) && !text.isEmpty();
        const double bareMs = read ? medianOf(rounds, [&] { return CGlobal::writeTextFile(text, file); }) : -1;
        if (exportMs < 0 || bareMs < 0) {
            std::fprintf(stderr, "a round failed (export %.3f ms, bare %.3f ms)\n", exportMs, bareMs);
        } else {
            std::printf("Configuration export, full (internal block and inventory), tmpfs, median of %d\n", rounds);
            std::printf("  %-34s %8.3f ms (target <= 5 ms); writeTextFile of the text alone %8.3f ms, ratio %.2fx%s\n",
                        "export", exportMs, bareMs, exportMs / bareMs, vektest::missedUnless(exportMs <= 5));
            rc = 0;
        }
    }
    PaskTerminate();
    sim.stop();
    return rc;
}
