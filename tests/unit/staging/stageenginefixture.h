#pragma once
// The stage's phases after the engine preparation over the engine stand-in
// installed in the staging directory: the agent registered, the sleeps of
// CGlobal::sleepMs recorded instead of slept, the stage timer started, and
// all of it put back at the end.
#include "../engine/enginefixture.h"
#include "stagingtesthelpers.h"

namespace stagingtest {

class StageOverEngine : public enginetest::EngineRoad
{
protected:
    void SetUp() override
    {
        EngineRoad::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
        m_savedSleep = CGlobal::sleepFunction();
        CGlobal::setSleepFunction(&recordWait);
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), enginetest::kEngineDir);
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("Mode"), QStringLiteral("ondemand"));
        CGlobal::s_stageTimer.start();
    }
    void TearDown() override
    {
        CGlobal::setSleepFunction(m_savedSleep);
        CGlobal::s_stageTimer.invalidate();
        EngineRoad::TearDown();
    }

    CGlobal::SleepFunction m_savedSleep = nullptr;
};

} // namespace stagingtest
