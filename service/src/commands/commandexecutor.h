#pragma once
// CCommandExecutor: the base of every command the agent runs. Each verb and
// each internal chain step is one subclass; the factory hands them out in
// QSharedPointer<CCommandExecutor> and executors hold the executors they run
// the same way, so the destructor is virtual.
//
// The gate convention: an executor's execute() consults its own
// isCommandAllowed() before any work and returns its refusal result at once
// when the gate says no (the gate has told the operator why).
#include <QList>
#include <QString>
#include <QStringList>

#include "hintent/chintent.h"

class CVEKMetadataInterface;

class CCommandExecutor
{
public:
    // `metadata` is the application's metadata interface: not owned, never
    // null, it outlives every executor.
    CCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata);
    virtual ~CCommandExecutor();
    CCommandExecutor(const CCommandExecutor &) = delete;
    CCommandExecutor &operator=(const CCommandExecutor &) = delete;

    // Runs the command; 0 is success, other codes belong to each executor.
    virtual int execute() = 0;

    // Hooks, called before execute() on executors whose type the caller need
    // not know; the defaults do nothing (and verifyAfterReboot answers false),
    // so they are safe on every executor.
    virtual void overrideForResetServerTask(bool resetServerTask);
    virtual void setParameters(const HIntentList &parameters);
    virtual void setVerifyAfterReboot(bool verify);
    virtual bool verifyAfterReboot();

    // The only way from an executor to the operator. An empty message does
    // nothing. With `simplify` the text is trimmed and inner runs of white
    // space become one blank. The console gets it (with a line end when
    // `newline`) unless the executor runs under automode or silent; the log
    // always does: severity 0 at INFO with `auditCode`, 1 at ERROR, 2 at WARN,
    // other severities are not logged.
    virtual void displayMessage(const QString &message, bool simplify = true, bool newline = true,
                                int severity = 0, int auditCode = 0);

    // The gate. The base has none: it throws std::runtime_error
    // "isCommandAllowed() is not implemented".
    virtual bool isCommandAllowed();

    // ---- the request-state writer (commandexecutor_requeststate.cpp) ----
    // Writes `state` with the bare name of `code` as MessageID, the
    // additional message ids (the writer may append 82 and 111 to `ids`, with
    // their argument lists to `args`) and the derived settings into Settings,
    // then mirrors the state into the management product. 0 when everything
    // was written and mirrored; the mirror's non-zero result (17: the product
    // changed its request meanwhile); `code` itself when it has no name or
    // MessageID/RequestStatus could not be written.
    int setStateAndMessage(const QString &state, int code, QList<int> &ids, bool activatedWithoutDependencies,
                           QList<QStringList> &args, const QString &engineMessageId);
    // setStateAndMessage without an engine id, an Activated state not exempt
    // from the failed-dependency id; the writer appends to its own copies.
    int writeState(const QString &state, int code, QList<int> ids = {}, QList<QStringList> args = {});
    // Replaces AdditionalMessageIDs and mirrors: 0, 1 for an empty list or a
    // failed write, else the mirror's result.
    int setAdditionalMessageIDs(const QList<int> &ids);
    // Publishes one progress step as the only additional message id.
    void setGranularStatus(int code, const QString &argText, bool split);
    // The AdditionalMessageIDs records: always ten, a stored controller
    // error id first, then the engine's id, then the codes' full ids with
    // their arguments, the rest empty ids.
    HIntentList setMessageArgs(const QList<int> &ids, const QList<QStringList> &args,
                               const QString &engineMessageId) const;

    bool isAutomode() const { return m_automode; }
    bool isSilent() const { return m_silent; }
    CVEKMetadataInterface *metadata() const { return m_metadata; }

    // Severities of displayMessage.
    enum Severity { SeverityInfo = 0, SeverityError = 1, SeverityWarning = 2 };

protected:
    // syncToXe with the request-state writer's reporting of its result.
    int mirrorRequestState();
    // The result of a stage or deploy gate that said no: 15, or, when an
    // engine is running, 50 once published as the additional message id
    // (1 when it could not be).
    int gateRefusal();

    bool m_automode;
    bool m_silent;
    CVEKMetadataInterface *m_metadata;
};
