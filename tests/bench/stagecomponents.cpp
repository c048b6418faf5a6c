// Component staging: stageComponents (the full copy, 100 packages of 10 MB,
// each with a "_conf" folder) and the install-set copy of the same packages
// (stageInstallSetComponents, one at a time, with their "_conf" folders and
// the staged names published; its 10 s pause hooked) against `cp -a` of the
// same files and folders into an empty folder, alternating runs in one
// process; and the removal of inapplicable components (5,000 staged entries,
// 500 applicable records) against a bare fnmatch loop over the same names and
// patterns, without the removals. Everything lies on the benchmark's private
// tmpfs; the executor runs over the agent's stack against the simulator in
// state 3 (the staged names go there). Figures are printed; nothing is
// asserted.
#include "benchroad.h"

#include "commands/commandexecutor.h"
#include "global/cglobal.h"
#include "staging/stagecomponents.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <fnmatch.h>

#include <cstdio>
#include <vector>

namespace {

// Times three staging jobs, each beside a plain counterpart, and prints the ratio of the medians.
// runFigures() drives it all: it builds one bundle, uses it for both copy comparisons, deletes it,
// and then lays out small staged entries for the removal comparison. The helpers share the fixed
// folders below and empty them around their runs, so they must run one after another. A helper
// that finds a wrong result ends the process through fail(), so a printed figure belongs to a run
// that passed its checks.
constexpr int kPackages = 100;
constexpr qint64 kPackageBytes = 10LL * 1000 * 1000;
const QString kEngine = QStringLiteral("/mnt/bundle/packages");
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kCpTarget = QStringLiteral("/var/tmp/cp-target");

// Gives CStageComponents the executor its constructor takes, with no command behind it: execute()
// does nothing and reports 0, so the time measured belongs to the staging calls.
class QuietExecutor : public CCommandExecutor
{
public:
    explicit QuietExecutor(CVEKMetadataInterface *metadata) : CCommandExecutor(true, true, metadata) {}
    int execute() override { return 0; }
    bool isCommandAllowed() override { return true; }
};

// Ends the whole process with status 1, which lets the timing helpers return plain seconds without
// an error value.
void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// Writes the bundle and returns what cp has to copy: 100 packages, their 100 "_conf" folders and
// the bundle description, 201 paths in all. The folders are listed at their top level, so cp -a
// brings the "sub" folder and its file along.
QStringList buildBundle()
{
    QDir().mkpath(kEngine);
    const QByteArray block = vektest::pseudoRandomBytes(1 << 20);
    QStringList sources;
    for (int i = 0; i < kPackages; ++i) {
        const QString name = QStringLiteral("component%1").arg(i, 3, 10, QLatin1Char('0'));
        QFile f(kEngine + QLatin1Char('/') + name + QStringLiteral(".rpm"));
        if (!f.open(QIODevice::WriteOnly))
            fail("cannot write the bundle");
        // 10,000,000 bytes take nine full blocks of 1,048,576 and a last one of 562,816; left then
        // drops below zero and the loop ends.
        for (qint64 left = kPackageBytes; left > 0; left -= block.size())
            f.write(block.constData(), std::min<qint64>(left, block.size()));
        const QString conf = kEngine + QLatin1Char('/') + name + QStringLiteral("_conf/sub");
        QDir().mkpath(conf);
        vektest::writeFile(conf + QStringLiteral("/settings.xml"), "<settings/>");
        sources << f.fileName() << kEngine + QLatin1Char('/') + name + QStringLiteral("_conf");
    }
    vektest::writeFile(kEngine + QStringLiteral("/bp0001.xml"), "<bundle/>");
    sources << kEngine + QStringLiteral("/bp0001.xml");
    return sources;
}

// Seconds for one cp -a, including the start of the process. Both removals lie outside the timed
// span: the first gives cp an empty target, the second frees about 1 GB of tmpfs before the next
// copy is made.
double timeCp(const QStringList &sources)
{
    QDir(kCpTarget).removeRecursively();
    QDir().mkpath(kCpTarget);
    QElapsedTimer t;
    t.start();
    if (QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("-a")} + sources + QStringList{kCpTarget})
        != 0)
        fail("cp -a failed");
    const double s = t.nsecsElapsed() / 1e9;
    QDir(kCpTarget).removeRecursively();
    return s;
}

// Seconds for one full staging. The staging folder does not exist when the call starts, unlike in
// timeInstallSet(), and the applicable list is empty.
double timeStage(CStageComponents &stager)
{
    QDir(kStaging).removeRecursively();
    HIntentList applicable;
    bool activated = false;
    QElapsedTimer t;
    t.start();
    const int rc = stager.stageComponents(kEngine, kStaging, applicable, {}, false, true, activated);
    const double s = t.nsecsElapsed() / 1e9;
    // 101 files are expected: the 100 packages and bp0001.xml. The "_conf" folders are not
    // counted, as QDir::Files leaves folders out. The check comes after the time is taken, so the
    // listing costs nothing in the figure.
    if (rc != Success || QDir(kStaging).entryList(QDir::Files).size() != kPackages + 1)
        fail("stageComponents did not stage every package");
    QDir(kStaging).removeRecursively();
    return s;
}

// Has the shape of nanosleep and returns 0, its result for a completed wait, so the caller goes on
// at once.
int noSleep(const struct timespec *, struct timespec *)
{
    return 0;
}

// The engine's applicable list: every package of the bundle, with its name.
HIntentList installSet()
{
    // The file names must match those buildBundle() writes, with the number padded to three
    // digits: 7 gives component007.rpm.
    HIntentList list;
    for (int i = 0; i < kPackages; ++i) {
        HSharedPtr r(new CHIntent());
        const QString name = QStringLiteral("component%1").arg(i, 3, 10, QLatin1Char('0'));
        r->setString(QStringLiteral("filename"), name + QStringLiteral(".rpm"));
        r->setString(QStringLiteral("name"), QStringLiteral("Component ") + name);
        list << r;
    }
    return list;
}

double timeInstallSet(CStageComponents &stager)
{
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
    // Built before the timer starts and anew for each run, so no run sees a list that an earlier
    // call has worked on.
    HIntentList applicable = installSet();
    bool selfUpdate = false;
    bool ownFound = false;
    QElapsedTimer t;
    t.start();
    const int rc = stager.stageInstallSetComponents(applicable, kStaging, kEngine, QString(), selfUpdate, ownFound);
    const double s = t.nsecsElapsed() / 1e9;
    // Expects 101 files, one more than the list names, and 100 folders, one "_conf" for each
    // package.
    if (rc != 0 || QDir(kStaging).entryList(QDir::Files).size() != kPackages + 1
        || QDir(kStaging).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() != kPackages)
        fail("stageInstallSetComponents did not stage every package");
    QDir(kStaging).removeRecursively();
    return s;
}

// 5,000 entries: 1,250 components with a package, a signature file, a
// configuration folder and one more signature; 500 of them applicable.
void buildStaged(QStringList &names, HIntentList &applicable, QStringList &keepPatterns)
{
    // Empties the staging folder as well as the lists, so layOut() has to follow before anything
    // is measured.
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
    names.clear();
    applicable.clear();
    keepPatterns.clear();
    for (int i = 0; i < 1250; ++i) {
        const QString base = QStringLiteral("pkg%1").arg(i, 4, 10, QLatin1Char('0'));
        for (const QString &suffix : {QStringLiteral(".rpm"), QStringLiteral(".compsig"), QStringLiteral("-2.compsig")})
            names << base + suffix;
        names << base + QStringLiteral("_conf");
        // Two of every five components are applicable: 0, 1, 5, 6 and so on, which makes 500 of
        // 1,250. Four-digit padding keeps the patterns apart, so pkg0001* cannot match an entry of
        // pkg0010.
        if (i % 5 < 2) {
            HSharedPtr r(new CHIntent());
            r->setString(QStringLiteral("filename"), base + QStringLiteral(".rpm"));
            applicable << r;
            keepPatterns << base + QLatin1Char('*');
        }
    }
}

// Creates the listed entries in the staging folder, which must already exist. Names ending in
// "_conf" become empty folders, the others files of one byte.
void layOut(const QStringList &names)
{
    for (const QString &name : names) {
        const QString path = kStaging + QLatin1Char('/') + name;
        if (name.endsWith(QLatin1String("_conf")))
            QDir().mkpath(path);
        else
            vektest::writeFile(path, "x");
    }
}

// The same decisions as plain fnmatch calls over the listing.
double timeFnmatch(const QStringList &keepPatterns)
{
    // This untimed listing goes first so that the timed one below does not pay for a cold
    // directory; the patterns are converted outside the timed span too.
    const QStringList listing = QDir(kStaging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot,
                                                         QDir::Name | QDir::IgnoreCase);
    std::vector<QByteArray> keep;
    for (const QString &p : keepPatterns)
        keep.push_back(p.toUtf8());
    const char *candidates[] = {"*.rpm", "*.rared", "*.compsig", "*_conf"};
    QElapsedTimer t;
    t.start();
    const QStringList again = QDir(kStaging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot,
                                                       QDir::Name | QDir::IgnoreCase);
    int remove = 0;
    for (const QString &name : again) {
        const QByteArray n = name.toUtf8();
        bool candidate = false;
        // Once a pattern has matched, the || skips further fnmatch calls. All names from layOut()
        // match one of the four, so each of the 5,000 goes on to the keep patterns.
        for (const char *c : candidates)
            candidate = candidate || fnmatch(c, n.constData(), FNM_CASEFOLD) == 0;
        if (!candidate)
            continue;
        bool kept = false;
        // A kept name stops at its own pattern, while a name to be removed is tried against all
        // 500. The 3,000 removable names alone cost 1,500,000 calls.
        for (const QByteArray &k : keep)
            if (fnmatch(k.constData(), n.constData(), FNM_CASEFOLD) == 0) {
                kept = true;
                break;
            }
        remove += kept ? 0 : 1;
    }
    const double s = t.nsecsElapsed() / 1e9;
    // Besides checking the set-up, this uses the count, so the loop's result is needed.
    if (remove == 0 || listing.isEmpty())
        fail("the bare loop found nothing to remove");
    return s;
}

void runFigures(CStageComponents &stager, int rounds)
{
    const QStringList sources = buildBundle();
    // Decimal megabytes: 100 packages of 10,000,000 bytes give 1000 MB, without the small "_conf"
    // files.
    const double mb = kPackages * kPackageBytes / 1e6;
    std::printf("%d packages of %lld MB (%.0f MB) with their _conf folders from %s on the private tmpfs\n", kPackages,
                kPackageBytes / 1000000, mb, qPrintable(kEngine));
    std::vector<double> cpTimes, stageTimes;
    for (int r = 0; r < rounds; ++r) {
        cpTimes.push_back(timeCp(sources));
        stageTimes.push_back(timeStage(stager));
        std::printf("round %d: cp -a %.3f s, stageComponents %.3f s, ratio %.2fx\n", r + 1, cpTimes.back(),
                    stageTimes.back(), cpTimes.back() / stageTimes.back());
    }
    const double cpMed = vektest::median(cpTimes);
    const double stageMed = vektest::median(stageTimes);
    std::printf("median: cp -a %.0f MB/s, stageComponents %.0f MB/s, ratio %.2fx (target >= 0.90x)%s\n",
                mb / cpMed, mb / stageMed, cpMed / stageMed, vektest::missedUnless(cpMed / stageMed >= 0.9));

    // The install-set copy of the same packages, its pause taken out.
    const CGlobal::SleepFunction savedSleep = CGlobal::sleepFunction();
    // The hook is process-wide, so the previous function is put back after these rounds.
    CGlobal::setSleepFunction(&noSleep);
    std::vector<double> cpSetTimes, setTimes;
    for (int r = 0; r < rounds; ++r) {
        cpSetTimes.push_back(timeCp(sources));
        setTimes.push_back(timeInstallSet(stager));
        std::printf("round %d: cp -a %.3f s, stageInstallSetComponents %.3f s, ratio %.2fx\n", r + 1,
                    cpSetTimes.back(), setTimes.back(), cpSetTimes.back() / setTimes.back());
    }
    CGlobal::setSleepFunction(savedSleep);
    const double cpSetMed = vektest::median(cpSetTimes);
    const double setMed = vektest::median(setTimes);
    std::printf("median: cp -a %.0f MB/s, stageInstallSetComponents %.0f MB/s (10 s pause hooked), ratio %.2fx "
                "(target >= 0.90x)%s\n",
                mb / cpSetMed, mb / setMed, cpSetMed / setMed, vektest::missedUnless(cpSetMed / setMed >= 0.9));
    // The removal rounds need no bundle, so its 1 GB of tmpfs is given back here.
    QDir(kEngine).removeRecursively();

    QStringList names, keepPatterns;
    HIntentList applicable;
    std::vector<double> bareTimes, deleteTimes;
    for (int r = 0; r < rounds; ++r) {
        buildStaged(names, applicable, keepPatterns);
        layOut(names);
        // Has to run before the deletion, while all 5,000 entries are still in place; it removes
        // nothing itself.
        bareTimes.push_back(timeFnmatch(keepPatterns));
        QElapsedTimer t;
        t.start();
        // Only the decisions are compared: the removals are the file system's.
        const int rc = stager.deleteInapplicableComponents(kStaging, applicable);
        const double total = t.nsecsElapsed() / 1e9;
        // 500 applicable components with four entries each leave 2,000.
        if (rc != 0 || QDir(kStaging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size() != 2000)
            fail("deleteInapplicableComponents left the wrong entries");
        // The same removals alone, to take them out of the figure.
        buildStaged(names, applicable, keepPatterns);
        layOut(names);
        // The first seven characters, such as "pkg0007", are the component's base name, and with
        // "*" added they equal its keep pattern if it has one. The 3,000 names without one are
        // collected before the timer starts.
        const QStringList doomed = [&] {
            QStringList d;
            for (const QString &n : names)
                if (!keepPatterns.contains(n.left(7) + QLatin1Char('*')))
                    d << n;
            return d;
        }();
        QElapsedTimer rm;
        rm.start();
        for (const QString &n : doomed) {
            const QString path = kStaging + QLatin1Char('/') + n;
            if (n.endsWith(QLatin1String("_conf")))
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
        const double removals = rm.nsecsElapsed() / 1e9;
        // The two times come from separate runs, so the difference could fall to zero or below;
        // the floor keeps it positive. Example: 0.050 s in total less 0.048 s of removals leaves
        // 0.002 s for the decisions.
        deleteTimes.push_back(std::max(total - removals, 1e-9));
        std::printf("round %d: fnmatch loop %.4f s, deleteInapplicableComponents %.4f s (%.4f s with its %d "
                    "removals), ratio %.2fx\n",
                    r + 1, bareTimes.back(), deleteTimes.back(), total, int(doomed.size()),
                    deleteTimes.back() / bareTimes.back());
    }
    const double bareMed = vektest::median(bareTimes);
    const double deleteMed = vektest::median(deleteTimes);
    // Here the ratio is our time over the bare time, so lower is better, the reverse of the copy
    // figures above.
    std::printf("median: fnmatch loop %.4f s, deleteInapplicableComponents %.4f s without removals, ratio %.2fx "
                "(target <= 1.50x)%s\n",
                bareMed, deleteMed, deleteMed / bareMed, vektest::missedUnless(deleteMed / bareMed <= 1.5));
}

} // namespace

int main(int argc, char **argv)
{
    if (!benchroad::prepareAgent())
        return 2;
    QCoreApplication app(argc, argv);
    // Three rounds without an argument. Zero, a negative number or text that atoi reads as 0
    // becomes one round, so the medians have at least one value.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    CGlobal::s_stageTimer.start();
    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    PaskInitialize(nullptr);
    {
        // The inner block destroys the stager, the executor and the stack, in that order, before
        // PaskTerminate() and the simulator's stop.
        benchroad::AgentStack stack;
        stack.metadata.registerProvider(true);
        QuietExecutor executor(&stack.metadata);
        // The stager works through the executor above, which must outlive it. The two callbacks
        // only hand back a value, the id they were given and 1, so they add next to nothing to the
        // times.
        CStageComponents stager(
            executor,
            [](const QString &, const QString &, int id, bool, int, const QStringList &, const QString &) { return id; },
            [](CKIVToolsSettingsNS &) { return 1; });
        runFigures(stager, rounds);
    }
    PaskTerminate();
    sim.stop();
    // Missed targets leave the status at 0; they show only in the printed lines.
    return 0;
}
