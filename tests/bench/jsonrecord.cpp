// JSON form of a 20 KB record: text in both directions, and the record file
// saved (atomic replace with its flush to disk) and loaded. Target: under
// 2 ms for each save and each load. Beside each figure, in the same run, the
// nearest plain counterpart: python3's json module (C-accelerated) turning the
// same text into objects and back, timed inside one python3 process so its
// start does not count; for the save, a bare loop of the same bytes written
// to a temporary file, flushed and renamed over the same path; for the load,
// python3 reading the same file and parsing it.
#include "testhelpers.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <vector>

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

const int kRounds = 7;
const int kOps = 200;

// Microseconds per operation of `body` over kOps, median of kRounds.
double usPerOp(const std::function<void()> &body)
{
    return vektest::medianMs(kRounds, [&] {
               for (int i = 0; i < kOps; ++i)
                   body();
           })
           * 1000.0 / kOps;
}

// The bare save: the same bytes to a temporary file beside the target,
// flushed, renamed over it.
bool bareSave(const QByteArray &bytes, const QByteArray &target)
{
    const QByteArray temporary = target + ".bare";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(temporary.constData(), target.constData()) == 0;
}

// python3's microseconds per json.dumps, json.loads and read-and-loads of
// the file, each the median of rounds of kOps inside one process.
bool pythonFigures(const QString &file, double *dumps, double *loads, double *readLoads)
{
    const QString script = QStringLiteral(
        "import json, statistics, sys, time\n"
        "path, ops = sys.argv[1], int(sys.argv[2])\n"
        "text = open(path, encoding='utf-8').read()\n"
        "obj = json.loads(text)\n"
        "def per(fn):\n"
        "    rounds = []\n"
        "    for _ in range(7):\n"
        "        t = time.perf_counter()\n"
        "        for _ in range(ops): fn()\n"
        "        rounds.append((time.perf_counter() - t) * 1e6 / ops)\n"
        "    return statistics.median(rounds)\n"
        "def read_loads():\n"
        "    with open(path, encoding='utf-8') as f: json.loads(f.read())\n"
        "print(per(lambda: json.dumps(obj)), per(lambda: json.loads(text)), per(read_loads))\n");
    QByteArray out;
    if (vektest::runProgram(QStringLiteral("python3"), {QStringLiteral("-c"), script, file, QString::number(kOps)},
                            &out)
        != 0)
        return false;
    const QList<QByteArray> fields = out.trimmed().split(' ');
    if (fields.size() != 3)
        return false;
    *dumps = fields[0].toDouble();
    *loads = fields[1].toDouble();
    *readLoads = fields[2].toDouble();
    return true;
}

} // namespace

int main()
{
    // The record files live under /opt/vek/vital: never the host's.
    if (!vektest::enterBenchNamespace())
        return 1;
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    const QString text = record()->toJson();
    const QByteArray bytes = text.toUtf8();
    bool ok = false;
    CHIntent::saveToJsonFile(record(), kClass, &ok);
    const QString file = CHIntent::jsonFilePath(kClass);
    if (!ok) {
        std::fprintf(stderr, "the record file could not be saved\n");
        return 1;
    }
    const double toJson = usPerOp([] { record()->toJson(); });
    const double fromJson = usPerOp([&] { CHIntent::fromJson(text); });
    const double save = usPerOp([&] { CHIntent::saveToJsonFile(record(), kClass, &ok); });
    const QByteArray target = QFile::encodeName(file);
    bool bareOk = true;
    const double bare = usPerOp([&] { bareOk = bareSave(bytes, target) && bareOk; });
    CHIntent::saveToJsonFile(record(), kClass, &ok);
    const double load = usPerOp([] {
        bool loaded = false;
        CHIntent::loadFromJsonFile(kClass, &loaded);
    });
    double dumps = 0, loads = 0, readLoads = 0;
    const bool python = pythonFigures(file, &dumps, &loads, &readLoads);

    std::printf("JSON record of %d bytes, %d rounds of %d operations, median microseconds per operation\n",
                int(bytes.size()), kRounds, kOps);
    if (python) {
        std::printf("  to JSON text:     %8.1f us, %.2fx python3 json.dumps (%.1f us)\n", toJson, toJson / dumps,
                    dumps);
        std::printf("  from JSON text:   %8.1f us, %.2fx python3 json.loads (%.1f us)\n", fromJson,
                    fromJson / loads, loads);
    } else {
        std::printf("  to JSON text:     %8.1f us (python3 gave no figure)\n", toJson);
        std::printf("  from JSON text:   %8.1f us (python3 gave no figure)\n", fromJson);
    }
    std::printf("  record file save: %8.1f us (target < 2000 us)%s, %.2fx the bare write+flush+rename (%.1f us%s)\n",
                save, vektest::missedUnless(save < 2000 && ok), save / bare, bare, bareOk ? "" : ", FAILED");
    if (python)
        std::printf("  record file load: %8.1f us (target < 2000 us)%s, %.2fx python3 reading and parsing it "
                    "(%.1f us)\n",
                    load, vektest::missedUnless(load < 2000), load / readLoads, readLoads);
    else
        std::printf("  record file load: %8.1f us (target < 2000 us)%s\n", load, vektest::missedUnless(load < 2000));
    return 0;
}
