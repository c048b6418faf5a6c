#pragma once
// A recording stand-in for the application's executor creator: it keeps
// every request and hands out stub executors whose results the case
// scripts, so the callers' flags, ids and parameter records can be checked
// without the executors of later subsystems.
#include <QSharedPointer>
#include <QStringList>

#include <deque>
#include <vector>

#include "application/executorcreator.h"
#include "commands/commandexecutor.h"

namespace apptest {

struct StubRun
{
    int commandId;
    int result;
};

// One executor that answers a scripted result and notes each run.
class StubExecutor : public CCommandExecutor
{
public:
    StubExecutor(int commandId, int result, std::vector<StubRun> *runs, std::function<void()> onRun)
        : CCommandExecutor(false, true, nullptr), m_commandId(commandId), m_result(result), m_runs(runs),
          m_onRun(std::move(onRun))
    {
    }
    int execute() override
    {
        m_runs->push_back({m_commandId, m_result});
        if (m_onRun)
            m_onRun();
        return m_result;
    }

private:
    int m_commandId;
    int m_result;
    std::vector<StubRun> *m_runs;
    std::function<void()> m_onRun;
};

// Installed for its lifetime. Each request takes the next scripted answer:
// built (with the stub's result) or refused; without a script every request
// is built and its stub answers 0.
class RecordingCreator
{
public:
    struct Answer
    {
        bool built = true;
        int result = 0;
        std::function<void()> onRun; // what the stub does when run
    };

    RecordingCreator()
    {
        setExecutorCreator([this](const CExecutorRequest &request, QSharedPointer<CCommandExecutor> &executor) {
            requests.push_back(request);
            Answer answer;
            if (!script.empty()) {
                answer = script.front();
                script.pop_front();
            }
            if (!answer.built)
                return false;
            executor.reset(new StubExecutor(request.kind == CExecutorRequest::ConfigBackup ? -1 : request.commandId,
                                            answer.result, &runs, answer.onRun));
            return true;
        });
    }
    ~RecordingCreator() { setExecutorCreator(ExecutorCreator()); }
    RecordingCreator(const RecordingCreator &) = delete;
    RecordingCreator &operator=(const RecordingCreator &) = delete;

    void answer(bool built, int result = 0, std::function<void()> onRun = {})
    {
        script.push_back({built, result, std::move(onRun)});
    }

    // "name=value" (or "name" for a record without a value) of each record.
    static QStringList parameterTexts(const CExecutorRequest &request)
    {
        QStringList out;
        for (const HSharedPtr &record : request.parameters) {
            bool ok = false;
            QString text = record->getString(QStringLiteral("parameter_name"), &ok);
            if (record->hasMember(QStringLiteral("parameter_value")))
                text += QLatin1Char('=') + record->getString(QStringLiteral("parameter_value"), &ok);
            out << text;
        }
        return out;
    }

    std::vector<CExecutorRequest> requests;
    std::vector<StubRun> runs;
    std::deque<Answer> script;
};

} // namespace apptest
