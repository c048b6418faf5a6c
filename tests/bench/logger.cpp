// Cost of one log record, alone and while two threads (the main thread and the
// progress watcher, in the agent) write into the same logger and file. For two
// threads the figure is the latency a caller sees: each thread's time per
// record of its own, with the median and the 99th percentile of single calls.
// Target: at most 20 microseconds per record per thread. The log file lies in
// the private /tmp (tmpfs) and, second, on the disk that holds the build tree.
#include "global/logger.h"

#include <QElapsedTimer>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
        for (int i = 0; i < threads; ++i) {
            const ThreadFigures &f = figures[size_t(i)];
            std::printf("  %d thread(s), thread %d: %6.2f us per record (single calls: median %6.2f us, p99 %7.2f us)\n",
                        threads, i, f.usPerRecord, percentile(f.samplesUs, 0.5), percentile(f.samplesUs, 0.99));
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
    std::printf("  target: at most 20 us per record per thread\n");
    return 0;
}
