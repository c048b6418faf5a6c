// JSON form of a 20 KB record: text in both directions, and the record file
// saved (atomic replace with its flush to disk) and loaded. Target: under
// 2 ms for each save and each load.
#include "testhelpers.h"
#include <QDir>
#include <QString>
#include <benchmark/benchmark.h>

#include <cstdio>

#include "global/cglobal.h"
#include "hermetic.h"
#include "hintent/chintent.h"

namespace {

const QString kClass = QStringLiteral("CBenchRecord");

// A settings-like record of mixed members with an install set of children,
// grown until its JSON text holds about 20 KB.
HSharedPtr makeRecord()
{
    HSharedPtr record(new CHIntent(kClass));
    record->enableActiveRecord();
    record->setString("Mode", "autodeploy");
    record->setLongLong("PollingIntervalInMinutes", 60);
    record->setBool("AllowReboot", true);
    record->setDouble("Progress", 42.5);
    record->setStringList("AdditionalMessageIDs", {"VEK.1.0.ComponentUptoDate", "VEK.1.0.RebootingSystem"});
    CHIntent schedule("Schedule");
    schedule.setString("Start", "20240305140709");
    schedule.setLongLong("Delay", 3600);
    record->setHIntent("Schedule", &schedule);
    record->setHIntentList("InstallSet", HIntentList());
    for (int i = 0; record->toJson().size() < 20 * 1024; ++i) {
        CHIntent item("InstallSet");
        item.setString("Filename", QStringLiteral("firmware-component-%1-1.2.3.x86_64.rpm").arg(i));
        item.setString("Name", QStringLiteral("Component \"%1\" of the baseline\n").arg(i));
        item.setString("Version", QStringLiteral("1.2.%1").arg(i));
        item.setLongLong("Size", 5000000000LL + i);
        item.setBool("RebootRequired", (i % 2) == 0);
        record->appendHIntent("InstallSet", &item);
    }
    return record;
}

HSharedPtr &record()
{
    static HSharedPtr r = makeRecord();
    return r;
}

void BM_ToJson(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(record()->toJson());
    state.counters["bytes"] = record()->toJson().toUtf8().size();
}
BENCHMARK(BM_ToJson)->Unit(benchmark::kMicrosecond);

void BM_FromJson(benchmark::State &state)
{
    const QString text = record()->toJson();
    for (auto _ : state)
        benchmark::DoNotOptimize(CHIntent::fromJson(text));
}
BENCHMARK(BM_FromJson)->Unit(benchmark::kMicrosecond);

void BM_SaveToJsonFile(benchmark::State &state)
{
    bool ok = false;
    for (auto _ : state) {
        CHIntent::saveToJsonFile(record(), kClass, &ok);
        if (!ok)
            state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveToJsonFile)->Unit(benchmark::kMicrosecond);

void BM_LoadFromJsonFile(benchmark::State &state)
{
    bool ok = false;
    CHIntent::saveToJsonFile(record(), kClass, &ok);
    for (auto _ : state) {
        HSharedPtr r = CHIntent::loadFromJsonFile(kClass, &ok);
        if (!r)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_LoadFromJsonFile)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The record files live under /opt/vek/vital: never the host's.
    if (!vektest::enterBenchNamespace())
        return 1;
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
