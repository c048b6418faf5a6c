// Cost of one log record, alone and while two threads (the main thread and the
// progress watcher, in the agent) write into the same logger and file. For two
// threads the figure is the latency a caller sees: each thread's time per
// record of its own, with the median and the 99th percentile of single calls.
// Target: at most 20 microseconds per record per thread. The log file lies in
// the private /tmp (tmpfs) and, second, on the disk that holds the build tree.
// Beside each figure the bare loop of the same work: a line of the same length
// (time stamp, level, source, message) formatted with snprintf and appended
// with one write(2) per record to a file opened with O_APPEND, the same number
// of threads at once.
#include "global/logger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <thread>
#include <vector>

#include "testhelpers.h"

namespace {

const int kRecordsPerThread = 100000;
const int kSampleEvery = 16; // single calls timed one by one

qint64 nowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct ThreadFigures
{
    double usPerRecord = 0;
    std::vector<double> samplesUs;
};

void writer(CLogger &logger, const QString &path, int index, std::atomic<int> &waiting, ThreadFigures &out)
{
    const QString message = QStringLiteral("Progress of component %1: copying files into the staging directory")
                                .arg(index);
    const QByteArray source(__FILE__);
    out.samplesUs.reserve(kRecordsPerThread / kSampleEvery + 1);
    waiting.fetch_sub(1);
    while (waiting.load() > 0)
        std::this_thread::yield();
    const qint64 start = nowNs();
    for (int i = 0; i < kRecordsPerThread; ++i) {
        if (i % kSampleEvery == 0) {
            const qint64 t = nowNs();
            writeLogEntry(&logger, path, LOG_INFO, source, i, message, 0);
            out.samplesUs.push_back(double(nowNs() - t) / 1000.0);
        } else {
            writeLogEntry(&logger, path, LOG_INFO, source, i, message, 0);
        }
    }
    out.usPerRecord = double(nowNs() - start) / 1000.0 / kRecordsPerThread;
}

// The bare loop: each record formatted and appended with one write(2).
void bareWriter(int fd, int index, std::atomic<int> &waiting, double &usPerRecord)
{
    waiting.fetch_sub(1);
    while (waiting.load() > 0)
        std::this_thread::yield();
    const qint64 start = nowNs();
    char line[256];
    for (int i = 0; i < kRecordsPerThread; ++i) {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        struct tm parts;
        ::localtime_r(&now.tv_sec, &parts);
        const int n = std::snprintf(line, sizeof line,
                                    "%04d-%02d-%02d %02d:%02d:%02d.%03ld INFO  [%s:%d] Progress of component %d: "
                                    "copying files into the staging directory\n",
                                    parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                                    parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000, __FILE__, i, index);
        if (::write(fd, line, size_t(n)) != n)
            break;
    }
    usPerRecord = double(nowNs() - start) / 1000.0 / kRecordsPerThread;
}

double bareRun(const QString &path, int threads)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    std::atomic<int> waiting{threads};
    std::vector<double> us(static_cast<size_t>(threads), 0.0);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(bareWriter, fd, i, std::ref(waiting), std::ref(us[size_t(i)]));
    for (std::thread &t : pool)
        t.join();
    ::close(fd);
    return *std::max_element(us.begin(), us.end());
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

void run(const QString &where, const QString &dir)
{
    std::printf("-- log file on %s\n", qPrintable(where));
    for (int threads : {1, 2}) {
        const QString path = dir + QStringLiteral("/bench_%1.log").arg(threads);
        CLogger logger(QStringLiteral("Global"), true, 3);
        logger.init();
        logger.addLogFile(path, QStringLiteral("Bench Log"));
        std::atomic<int> waiting{threads};
        std::vector<ThreadFigures> figures(static_cast<size_t>(threads), ThreadFigures());
        std::vector<std::thread> pool;
        QElapsedTimer wall;
        wall.start();
        for (int i = 0; i < threads; ++i)
            pool.emplace_back(writer, std::ref(logger), std::cref(path), i, std::ref(waiting), std::ref(figures[size_t(i)]));
        for (std::thread &t : pool)
            t.join();
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        const double bare = bareRun(dir + QStringLiteral("/bare_%1.log").arg(threads), threads);
        for (int i = 0; i < threads; ++i) {
            const ThreadFigures &f = figures[size_t(i)];
            std::printf("  %d thread(s), thread %d: %6.2f us per record (target <= 20 us)%s, %.2fx the bare "
                        "write(2) loop's %.2f us (single calls: median %6.2f us, p99 %7.2f us)\n",
                        threads, i, f.usPerRecord, vektest::missedUnless(f.usPerRecord <= 20.0),
                        bare > 0 ? f.usPerRecord / bare : 0.0, bare, percentile(f.samplesUs, 0.5),
                        percentile(f.samplesUs, 0.99));
        }
        std::printf("  %d thread(s) together: %.0f records/s\n", threads, threads * kRecordsPerThread / seconds);
    }
}

} // namespace

int main()
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QTemporaryDir memory(QStringLiteral("/tmp/bench-log-XXXXXX"));
    run(QStringLiteral("tmpfs"), memory.path());
    QTemporaryDir disk(vektest::binaryDir() + QStringLiteral("/bench-disk-XXXXXX"));
    run(QStringLiteral("disk ") + disk.path(), disk.path());
    return 0;
}
