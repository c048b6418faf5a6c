#pragma once
// The application object over the whole stack: its own adapter, controller
// cache and record store against the controller simulator as a generation-5
// controller in Production. Each case builds its own CKIVTOOLSApplication
// (the binary's test main makes no QCoreApplication of its own), with the
// program directory taken as /opt/vek/bin so that "../data" and "../config"
// are the private /opt/vek/data and /opt/vek/config. The simulator, its
// journal and the record-file helpers are the stack fixture's.
#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>

#include <memory>

#include "../namespaces/metadatafixture.h"
#include "application/executorcreator.h"
#include "application/kivtoolsapplication.h"
#include "commands/commandexecutorfactory.h"

// Each case builds its own application object, so the test main of every
// binary that uses this fixture makes none. One source file per test binary
// includes this header, so the definition stands here once.
namespace vektest {
bool casesBuildCoreApplication()
{
    return true;
}
} // namespace vektest

namespace apptest {

using metadatatest::kProgramDir;
using metadatatest::kProvidersPath;
using metadatatest::kRootPath;
using metadatatest::kSettingsPath;

inline void noRetryWait(int) {}

inline char **programArguments(int &argc)
{
    static char program[] = "/opt/vek/bin/vek";
    static char *argv[] = {program, nullptr};
    argc = 1;
    return argv;
}

class AppTest : public metadatatest::StackRoad
{
protected:
    // Cases that need no controller set this before SetUp runs.
    bool m_withSimulator = true;
    bool m_offline = false;
    bool m_redfish = true;

    void SetUp() override
    {
        startStack(m_withSimulator);
        if (HasFatalFailure())
            return;
        QDir().mkpath(QStringLiteral("/opt/vek/config"));
        CRecordFile::remove(QStringLiteral("CVEKAroDetails"));
        m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, programArguments(m_argc), m_offline, m_redfish,
                                                       false);
        CGlobal::s_appDir = QDir(kProgramDir);
    }
    void TearDown() override
    {
        m_app.reset();
        stopStack();
    }

    CVEKMetadataInterface *metadata() { return m_app->metadata(); }

    int registerAgent() { return StackRoad::registerAgent(m_app->recordInterface(), metadata()); }

    // The `ServiceState` of the last write to the agent's root namespace
    // since journal entry `from` that carried one; empty when none did.
    QString lastServiceState(int from)
    {
        QString state;
        for (const QJsonObject &r : records(from)) {
            if (r.value("path").toString() != kRootPath)
                continue;
            const QJsonObject doc = QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
            if (doc.contains("ServiceState"))
                state = doc.value("ServiceState").toString();
        }
        return state;
    }

    int m_argc = 1;
    std::unique_ptr<CKIVTOOLSApplication> m_app;
};

} // namespace apptest
