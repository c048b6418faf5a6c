// Cost of one log record while two threads (the main thread and the progress
// watcher, in the agent) write into the same logger and file. Target: at most
// 20 microseconds per record.
#include "global/logger.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// One logger shared by every benchmark thread, with its file in a private
// scratch directory (never the agent's own log directory).
struct SharedLogger
{
    SharedLogger()
    {
        path = dir.filePath(QStringLiteral("bench_1.log"));
        logger.init();
        logger.addLogFile(path, QStringLiteral("Bench Log"));
    }
    QTemporaryDir dir;
    QString path;
    CLogger logger{QStringLiteral("Global"), true, 3};
};

SharedLogger &shared()
{
    static SharedLogger s;
    return s;
}

void BM_LogRecord(benchmark::State &state)
{
    SharedLogger &s = shared();
    if (state.thread_index() == 0)
        QFile::resize(s.path, 0); // keep the file small between runs
    const QString message = QStringLiteral("Progress of component %1: copying files into the staging directory")
                                .arg(state.thread_index());
    const QByteArray source(__FILE__);
    int line = 0;
    for (auto _ : state)
        writeLogEntry(&s.logger, s.path, LOG_INFO, source, ++line, message, 0);
    state.SetItemsProcessed(state.iterations());
}

// A warning also joins the service audit buffer (no audit object here, so the
// buffer only grows, as before the first flush).
void BM_LogWarning(benchmark::State &state)
{
    SharedLogger &s = shared();
    const QString message = QStringLiteral("Retrying the controller request");
    const QByteArray source(__FILE__);
    for (auto _ : state)
        writeLogEntry(&s.logger, s.path, LOG_WARN, source, 1, message, 0);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Real time: with two threads it is the wall-clock cost per record per thread.
BENCHMARK(BM_LogRecord)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_LogWarning)->Threads(2)->UseRealTime()->Iterations(20000);

BENCHMARK_MAIN();
