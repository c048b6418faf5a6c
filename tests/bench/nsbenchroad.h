#pragma once
// The road of the namespace benchmarks: the simulator in state 3 (plain
// channel), an adapter whose exchanges go through one session of our own, so
// every request of a measured operation is counted and recorded. The bare
// loop replays the recorded requests through the same session: what is left
// between the two is the namespace layer's and the adapter's own cost.
#include "benchroad.h"

#include "adapter/redfishlib.h"
#include "channel/pask.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace nsbench {

const int kRounds = 101;

struct Call
{
    QString operation;
    QString path;
    QString body;
};

class Road
{
public:
    bool start()
    {
        if (!benchroad::prepareAgent())
            return false;
        m_sim = std::make_unique<vektest::ArosimProcess>(vektest::benchSimulatorOptions(3));
        if (!vektest::startBenchSimulator(*m_sim))
            return false;
        PaskInitialize(nullptr);
        m_session = std::make_unique<CRedfishLib>(QString(), QString(), true, QString(), QString(), QString());
        m_adapter = std::make_unique<CNYRAdapter>(QString(), false, true);
        m_adapter->setExchange([this](const QString &op, const QString &path, const QString &body, QByteArray &response,
                                      QString &etag) {
            if (m_recording)
                m_calls.push_back({op, path, body});
            ++m_count;
            return m_session->executeRedfishCall(op, path, body, response, etag, 0);
        });
        return true;
    }
    void stop()
    {
        m_adapter.reset();
        m_session.reset();
        PaskTerminate();
        if (m_sim)
            m_sim->stop();
    }
    bool act(const QString &action, const QJsonObject &fields)
    {
        QString error;
        if (m_sim->act(action, fields, &error))
            return true;
        std::fprintf(stderr, "%s: %s\n", qPrintable(action), qPrintable(error));
        return false;
    }
    CNYRAdapter *adapter() { return m_adapter.get(); }

    // The median of `round` over kRounds, `prepare` run untimed before each;
    // the requests of the last round are kept (count and replay).
    double measure(const std::function<bool()> &prepare, const std::function<bool()> &round)
    {
        std::vector<double> times;
        for (int i = 0; i < kRounds; ++i) {
            if (prepare && !prepare())
                return -1;
            m_calls.clear();
            m_recording = true;
            const int before = m_count;
            QElapsedTimer t;
            t.start();
            const bool ok = round();
            times.push_back(vektest::elapsedMs(t));
            m_recording = false;
            m_lastCount = m_count - before;
            if (!ok)
                return -1;
        }
        m_lastCalls = m_calls;
        return vektest::median(times);
    }
    // As measure, with each round's requests sent again bare right after
    // it: a machine that grows busier or quieter during the run weighs on
    // both figures alike. The bare median goes to *bareMs.
    double measureInterleaved(const std::function<bool()> &prepare, const std::function<bool()> &round,
                              double *bareMs)
    {
        std::vector<double> times;
        std::vector<double> bareTimes;
        for (int i = 0; i < kRounds; ++i) {
            if (prepare && !prepare())
                return -1;
            m_calls.clear();
            m_recording = true;
            const int before = m_count;
            QElapsedTimer t;
            t.start();
            const bool ok = round();
            times.push_back(vektest::elapsedMs(t));
            m_recording = false;
            m_lastCount = m_count - before;
            if (!ok)
                return -1;
            bareTimes.push_back(replay(m_calls));
        }
        m_lastCalls = m_calls;
        *bareMs = vektest::median(bareTimes);
        return vektest::median(times);
    }
    int lastRequestCount() const { return m_lastCount; }
    // The last round's requests sent again, bare, through the session.
    double bare()
    {
        const std::vector<Call> calls = m_lastCalls;
        std::vector<double> times;
        for (int i = 0; i < kRounds; ++i)
            times.push_back(replay(calls));
        return vektest::median(times);
    }

private:
    // The calls sent bare through the session, in milliseconds.
    double replay(const std::vector<Call> &calls)
    {
        QByteArray response;
        QString etag;
        QElapsedTimer t;
        t.start();
        for (const Call &c : calls)
            m_session->executeRedfishCall(c.operation, c.path, c.body, response, etag, 0);
        return vektest::elapsedMs(t);
    }

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    std::unique_ptr<CRedfishLib> m_session;
    std::unique_ptr<CNYRAdapter> m_adapter;
    std::vector<Call> m_calls;
    std::vector<Call> m_lastCalls;
    bool m_recording = false;
    int m_count = 0;
    int m_lastCount = 0;
};

// One line: the figure, its target, the bare loop and their ratio.
inline void report(const char *what, double ms, double targetMs, int requests, double bareMs)
{
    std::printf("  %-44s %7.2f ms (target < %g ms%s), %2d requests; bare session %7.2f ms, ratio %.2f\n", what, ms,
                targetMs, ms < targetMs ? "" : ", MISSED", requests, bareMs, bareMs > 0 ? ms / bareMs : 0.0);
}

} // namespace nsbench
