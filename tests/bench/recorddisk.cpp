// Record files on a disk file system, where a flush costs what it costs in the
// field (tmpfs hides it). The agent's record directory /opt/vek/vital is bound
// onto a directory of the build tree inside the private namespace. Each
// figure is the median of single operations, taken in turn with those of the
// other figures (in a shuffled order), on the same directory and bytes:
//   - bare loop: the record's bytes written to a temporary file, flushed,
//     renamed over the target (and, as a second form, the directory flushed);
//   - the record file save (CRecordFile::save: atomic replace, directory flush);
//   - CJsonInterface set (lock, load, change, save) and get (load, read);
//   - for the 20 KB record, the file work alone (CGlobal::replaceRegularFile
//     on the bare loop's bytes) and the JSON text alone, the two parts of
//     its save, and the same work done with plain tools: the same members
//     held by jsoncpp, written by its writer, then the bare loop with the
//     directory flush.
// Target: each record-file save at least 0.9x the rate of the bare loop that
// also flushes the directory.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <json/json.h>

#include "global/cglobal.h"
#include "records/jsoninterface.h"
#include "records/recordfile.h"
#include "testhelpers.h"

namespace {

const QString kClass = QStringLiteral("CVEKData");
const int kRounds = 9;
const int kOpsPerRound = 40;

bool syncDir(const QByteArray &dir)
{
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The plain way to replace a file whole.
bool bareReplace(const QByteArray &dir, const QByteArray &bytes, bool flushDirectory)
{
    const QByteArray target = dir + "/bare.json";
    const QByteArray temporary = dir + "/bare.json.tmp";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.constData(), target.constData()) == 0;
    if (ok && flushDirectory)
        ok = syncDir(dir);
    return ok;
}

struct Figure
{
    const char *name;
    std::function<bool(int)> op;
    std::vector<double> usPerOp;
    bool failed = false;
};

} // namespace

int main()
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QTemporaryDir disk(vektest::binaryDir() + QStringLiteral("/bench-disk-XXXXXX"));
    const QString vital = CRecordFile::directory();
    QDir().mkpath(vital);
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    if (!disk.isValid()
        || ::mount(QFile::encodeName(disk.path()).constData(), QFile::encodeName(vital).constData(), nullptr,
                   MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "cannot bind a build-tree directory over %s\n", qPrintable(vital));
        return 1;
    }
    ::chmod(QFile::encodeName(vital).constData(), 0700);
    CGlobal::ensureGlobalLogger(QStringLiteral("vek")); // the log stays on tmpfs

    CJsonInterface store(nullptr);
    store.ensureRecordInitialised(kClass);
    HSharedPtr record = CRecordFile::load(kClass);
    if (!record) {
        std::fprintf(stderr, "the record could not be created\n");
        return 1;
    }
    const QByteArray bytes = record->toJson().toUtf8();
    const QByteArray dir = QFile::encodeName(vital);

    // A large record file too: the settings record grown by an install set to
    // about 20 KB, saved under a name of its own.
    const QString largeClass = QStringLiteral("CBenchLargeRecord");
    CHIntent large(*record);
    large.setHIntentList(QStringLiteral("InstallSet"), HIntentList());
    for (int i = 0; large.toJson().size() < 20 * 1024; ++i) {
        CHIntent item(QStringLiteral("InstallSet"));
        item.setString(QStringLiteral("Filename"), QStringLiteral("firmware-component-%1-1.2.3.x86_64.rpm").arg(i));
        item.setString(QStringLiteral("Version"), QStringLiteral("1.2.%1").arg(i));
        item.setLongLong(QStringLiteral("Size"), 5000000000LL + i);
        large.appendHIntent(QStringLiteral("InstallSet"), &item);
    }
    const QByteArray largeBytes = large.toJson().toUtf8();

    QByteArray largeText;
    // The large record as jsoncpp holds it, and its writer without spaces.
    Json::Value largeValue;
    {
        Json::CharReaderBuilder readerBuilder;
        std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
        std::string errors;
        if (!reader->parse(largeBytes.constData(), largeBytes.constData() + largeBytes.size(), &largeValue,
                           &errors)) {
            std::fprintf(stderr, "jsoncpp cannot read the large record: %s\n", errors.c_str());
            return 1;
        }
    }
    Json::StreamWriterBuilder writerBuilder;
    writerBuilder["indentation"] = "";
    writerBuilder["emitUTF8"] = true;
    const std::unique_ptr<Json::StreamWriter> jsonWriter(writerBuilder.newStreamWriter());
    std::vector<Figure> figures = {
        {"bare loop: write, fsync, rename", [&](int) { return bareReplace(dir, bytes, false); }, {}},
        {"bare loop: ... and fsync directory", [&](int) { return bareReplace(dir, bytes, true); }, {}},
        {"CHIntent::saveToJsonFile", [&](int) {
             bool ok = false;
             CHIntent::saveToJsonFile(*record, kClass, &ok);
             return ok;
         }, {}},
        {"CRecordFile::save (with directory flush)", [&](int) { return CRecordFile::save(*record, kClass); }, {}},
        {"CJsonInterface::setString", [&](int i) {
             return store.setString(kClass, QStringLiteral("ServiceState"),
                                    i % 2 ? QStringLiteral("Running") : QStringLiteral("Stopped")) == 0;
         }, {}},
        {"CJsonInterface::getString", [&](int) {
             return !store.getString(kClass, QStringLiteral("ServiceState")).isEmpty();
         }, {}},
        {"20 KB: bare loop: write, fsync, rename", [&](int) { return bareReplace(dir, largeBytes, false); }, {}},
        {"20 KB: bare loop: ... and fsync directory", [&](int) { return bareReplace(dir, largeBytes, true); }, {}},
        {"20 KB: CRecordFile::save", [&](int) { return CRecordFile::save(large, largeClass); }, {}},
        // The save's file work alone, on the bytes the bare loop writes.
        {"20 KB: CGlobal::replaceRegularFile", [&](int) {
             return CGlobal::replaceRegularFile(vital + QStringLiteral("/CBenchLargeBytes.json"), largeBytes);
         }, {}},
        // What the save does beside the file work: the record's JSON text,
        // written as the save writes it, into a buffer kept between saves.
        {"20 KB: the record's JSON text alone", [&](int) {
             large.writeJsonUtf8(largeText);
             return !largeText.isEmpty();
         }, {}},
        // The same work as the save, with plain tools.
        {"20 KB: jsoncpp's text, then bare+dir", [&](int) {
             std::ostringstream text;
             jsonWriter->write(largeValue, &text);
             const std::string bytes = text.str();
             return bareReplace(dir, QByteArray::fromRawData(bytes.data(), int(bytes.size())), true);
         }, {}},
    };

    std::vector<size_t> order(figures.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffler(7);
    // One operation of each figure in turn, each timed alone: a flush costs
    // milliseconds and the disk's own pace drifts from second to second, so
    // figures timed in blocks of their own would compare different moments
    // of the disk rather than the code.
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kOpsPerRound; ++i) {
            // In a new order each time, so that no figure always follows the
            // one whose unflushed rename it would pay for.
            std::shuffle(order.begin(), order.end(), shuffler);
            for (const size_t index : order) {
                Figure &f = figures[index];
                QElapsedTimer t;
                t.start();
                f.failed = !f.op(i) || f.failed;
                f.usPerOp.push_back(double(t.nsecsElapsed()) / 1000.0);
            }
        }
    }

    std::printf("Record files of %d and %d bytes on %s (the disk that holds the build tree), %d ops each, interleaved\n",
                int(bytes.size()), int(largeBytes.size()), qPrintable(disk.path()), kRounds * kOpsPerRound);
    // The saves flush the folder after the rename (a crash must not lose the
    // rename), so they compare like for like with the bare loop that does too.
    const auto isSave = [](const char *name) { return std::strstr(name, "save") != nullptr; };
    const double kSaveTarget = 0.90;
    const double plainTools = vektest::median(figures.back().usPerOp);
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figure &f = figures[i];
        // Each size against the bare loops of its own bytes.
        const size_t base = i < 6 ? 0 : 6;
        const double bare = vektest::median(figures[base].usPerOp);
        const double bareWithDir = vektest::median(figures[base + 1].usPerOp);
        const double us = vektest::median(f.usPerOp);
        const bool missed = isSave(f.name) && bareWithDir / us < kSaveTarget;
        std::printf("  %-42s median %9.1f us/op %8.0f ops/s  %.2fx bare  %.3fx bare+dir%s%s\n", f.name, us,
                    1e6 / us, bare / us, bareWithDir / us, missed ? "  MISSED" : "", f.failed ? "  FAILED" : "");
        if (i >= 6 && isSave(f.name))
            std::printf("  %-42s %.2fx jsoncpp's text, then bare+dir (the same work with plain tools)\n", "",
                        plainTools / us);
    }
    std::printf("  target: every record-file save >= %.2fx the rate of the bare loop that also flushes the\n"
                "  directory (bare+dir); set and get also load the record and hold its lock; the bare loops\n"
                "  write bytes made beforehand, a save makes its record's text\n", kSaveTarget);
    ::umount2(QFile::encodeName(vital).constData(), MNT_DETACH);
    return 0;
}
