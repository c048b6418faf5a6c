#pragma once
// CRedfishLib: the agent's one session with its management controller. It
// holds its own host channel, the credentials it logs in with (never logged),
// and offers the controller services the data-store adapter needs: security
// state, firmware version, the BLOB store and the component repository.
//
// Only the data-store adapter creates and calls it, under its inter-process
// lock; the object has no lock of its own.
#include "commands/paskchannel.h"
#include "http/httprequest.h"
#include "redfish/redfishclient.h"

#include <QByteArray>
#include <QString>

class CRedfishLib
{
public:
    CRedfishLib(const QString &user, const QString &password, bool redfish, const QString &certificatePath,
        const QString &privateKeyPath, const QString &privateKeyPassword);
    ~CRedfishLib();
    CRedfishLib(const CRedfishLib &) = delete;
    CRedfishLib &operator=(const CRedfishLib &) = delete;

    // (Re)creates the channel and logs in by certificate, user name and
    // password, or without credentials, as the security state allows; 0 or
    // the library's result (-1: a user name without a password).
    int login(bool reset);
    // Logs in again, in the Production state only.
    void relogin();

    // One exchange by operation name ("rawget", "rawpost", "rawpatch",
    // "rawput", "rawdelete", "downloadcomp", "kivgooey"): the result code,
    // the reply body to its first NUL in `output` and its ETag in `etag`;
    // a lost session is logged in again and the call retried once.
    int executeRedfishCall(const QString &operation, const QString &path, const QString &body, QByteArray &output,
        QString &etag, int retried);
    int rawGet(const QString &path);
    int rawSend(const QString &method, const QString &path, const QString &content);
    // The entity tag the next PUT or PATCH carries as If-Match; "" for none.
    // Set and cleared by the adapter around one exchange, under its lock.
    void setIfMatch(const QString &tag) { m_ifMatch = tag; }
    int rawDelete(const QString &path);
    // PUT of bytes already in gzip form; no re-login on a refusal, no retry.
    int putCompressed(const QString &path, const char *data, int length, bool redfish);
    const kivsrv::HttpResponse &lastResponse() const { return m_response; }

    // Keeps both only when both are non-empty. New ones are logged in with
    // before the next call: the session held until then was opened with the
    // old ones, and a call on it would not show whether these are accepted.
    void setCredentials(const QString &user, const QString &password);
    // Paths as given (even empty); the key password only when non-empty.
    void setAroCertificate(
        const QString &certificatePath, const QString &privateKeyPath, const QString &privateKeyPassword);

    // "Production", "High Security", "FIPS" or "CNSA" and 0; an unknown state
    // leaves `state` as it was and answers 1.
    int getSecurityState(QString &state);

    // Generation (4 or 5) and version (2.30 gives 2.3) from the controller's
    // version text; 0, or 1 when there is none or it names another generation.
    int getFirmwareVersion(int &generation, float &version);
    // The same over `channel`; a null one lets the library open its own (the
    // adapter's form without a session).
    static int getFirmwareVersion(PaskChannel *channel, int &generation, float &version);
    // 0 when the SMBIOS trusted-module flag is set, else 1.
    static int getTpmState();

    // HTTP status to result code, and library result to result code.
    static int validateOutput(const QString &operation, int status, const QByteArray &body);
    static int mapTransactionError(int libraryResult);

    // The BLOB argument text ("--write --key K --namespace tmp -f PATH"):
    // true when it names a namespace and what the operation needs.
    static bool parseBlobArguments(const QString &text, QString &ns, QString &key, QString &file);
    // Runs one BLOB operation on a channel of its own; 0 or 1. A list appends
    // "name\n" per entry to `output`.
    int executeBlobOperation(const QString &text, QByteArray &output);
    int listBlobs(PaskChannel *channel, const QString &text, QByteArray &output);
    int deleteBlob(PaskChannel *channel, const QString &text);
    int readBlob(PaskChannel *channel, const QString &text);
    int writeBlob(PaskChannel *channel, const QString &text);
    // Component of the controller's repository to a local file; 0 or 1.
    int downloadComponent(const QString &componentName, const QString &destinationPath);

    bool isRedfish() const { return m_redfish; }
    // The provider-id header value writes and deletes carry.
    QString providerId() const;

    // Version text to generation and version (the match rule of both forms).
    static int firmwareVersionFromText(const QString &text, int &generation, float &version);

private:
    // One ERROR line when the last exchange failed because the controller
    // refused the secured channel's set-up; true then.
    bool reportRefusedChannel();
    // The library result of a failed request as a result code, with its lines.
    int failedRequest(int result, bool get, const QString &content);
    // Closes the held channel (0 none, 95 borrowed) and logs it.
    void closeChannel();
    // Makes a new owned channel in the holder and logs it.
    void replaceChannel();
    // Replaces the credentials the channel module signs new channels in with.
    void usePasswordOnChannels(QByteArray &user, QByteArray &password);
    void attach();

    redfish::Client m_client;
    kivsrv::HttpResponse m_response;
    kivsrv::HttpHeaderList m_extraHeaders;
    QString m_ifMatch;
    QString m_username;
    QString m_password;
    QString m_certificatepath;
    QString m_privatekeypath;
    QString m_privatekeypassword;
    bool m_redfish = false;
    bool m_loginPending = false;
    // The log-in that setCredentials left for the next call.
    void loginIfPending();
    // The session's own channel; only an owned handle is ever closed.
    PaskChannel m_channel;
};
