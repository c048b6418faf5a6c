// Reading a configuration file of 10,000 entries with the configuration
// reader (key lookup and value checks included), beside a bare loop that
// only reads and trims the same lines, on the benchmark's private /tmp.
// Target: median <= 50 ms.
#include "commands/commandrecord.h"
#include "global/cglobal.h"
#include "settings/configurationfilereader.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

// Writes one generated file, then times the reader and the bare loop over it for the same number
// of rounds. The key tables and the reader are built once beforehand, so the medians cover only
// the reading. Figures are printed only when both loops saw the whole file, and a missed target
// still exits 0.
int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    // An argument that is not a number gives 0 from atoi and is raised to 1 round.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 101;
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    const QString file = QStringLiteral("/tmp/configread-bench.dat");
    const char *const entries[][2] = {
        {"MODE", "ondemand"},          {"SAVELOGS", "true"},  {"REBOOTMESSAGE", "Rebooting for updates"},
        {"POLLINGINTERVALINMINUTES", "30"}, {"FORCE", "REWRITE,DOWNGRADE"}, {"REBOOTDELAY", "300"},
        {"OPTIONALCOMPONENTS", "SNMP,WBEM"}, {"STAGERETRYCOUNT", "3"}, {"REBOOTALLOWED", "yes"},
        {"DirectDeploy", "false"},
    };
    QByteArray text;
    const int count = 10000;
    for (int i = 0; i < count; ++i) {
        // Cycles through the ten pairs, so i = 9999 takes index 9 and each key occurs 1000 times.
        const auto &e = entries[i % (sizeof entries / sizeof entries[0])];
        // Two lines per entry: the first pair gives "[<MODE>]" and then "ondemand".
        text += "[<" + QByteArray(e[0]) + ">]\n" + QByteArray(e[1]) + "\n";
    }
    if (!vektest::writeFile(file, text))
        return 1;

    QHash<QString, int> publicKeys;
    QHash<QString, int> internalKeys;
    CCommand::buildSettingKeyTable(&publicKeys, &internalKeys);
    const CConfigurationFileReader reader(publicKeys, internalKeys, true, false);
    bool ok = true;
    const double readMs = vektest::medianMs(rounds, [&] {
        HIntentList records;
        // The old value of ok is tested last, so one failed round keeps it false while later
        // rounds still do the full read.
        ok = reader.readParameterFile(file, records) && records.size() == count && ok;
    });
    int lines = 0;
    const double bareMs = vektest::medianMs(rounds, [&] {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        // Reset each round, so the count left for the check below is that of the last round alone.
        lines = 0;
        while (!f.atEnd())
            lines += QString::fromUtf8(f.readLine()).trimmed().isEmpty() ? 0 : 1;
    });
    // 10,000 entries must give 20,000 non-empty lines, a key and a value each.
    if (!ok || lines != 2 * count) {
        std::fprintf(stderr, "the file did not read as %d entries\n", count);
        return 1;
    }
    std::printf("Configuration file of %d entries, median of %d\n", count, rounds);
    std::printf("  reader %.3f ms (target <= 50 ms); bare line loop %.3f ms, ratio %.2fx%s\n", readMs, bareMs,
                readMs / bareMs, vektest::missedUnless(readMs <= 50));
    QFile::remove(file);
    return 0;
}
