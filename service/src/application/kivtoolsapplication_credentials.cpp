// Controller log-in details given on the command line. Passwords are asked
// for with the terminal's echo off and never printed or logged.
#include "application/kivtoolsapplication.h"

#include <QFileInfo>

#include "global/cglobal.h"

// Takes the controller log-in parameters out of the caller's list, so what remains is the
// command's own parameters, and hands what they hold to the adapter and the metadata interface. A
// certificate goes to the adapter at once, while user name and password are collected first and
// applied together after the loop. Without a user name the credentials are reloaded and any
// password given is dropped. Only command 6 goes on to test the controller and store the pair, and
// only there can the result be false.
bool CKIVTOOLSApplication::handleAROCredentials(int commandId, const HSharedPtr &commandRecord,
                                                HIntentList &parameters)
{
    Q_UNUSED(commandRecord);
    VEK_LOG(LOG_INFO, QStringLiteral("In handleAROCredentials()"));
    QString user;
    QString password;
    // The index moves on only when a record stays, because removeAt shifts the next one into
    // position i. If a name is repeated, the last one with a value wins.
    for (int i = 0; i < parameters.size();) {
        const HSharedPtr record = parameters.at(i);
        bool ok = false;
        const QString name = record ? record->getString(QStringLiteral("parameter_name"), &ok) : QString();
        const bool hasValue = record && record->hasMember(QStringLiteral("parameter_value"));
        const QString value = hasValue ? record->getString(QStringLiteral("parameter_value"), &ok) : QString();
        if (name.compare(QLatin1String("AROUSERNAME"), Qt::CaseInsensitive) == 0) {
            if (hasValue)
                user = value;
            parameters.removeAt(i);
            continue;
        }
        if (name.compare(QLatin1String("AROPASSWORD"), Qt::CaseInsensitive) == 0) {
            if (hasValue)
                password = value;
            parameters.removeAt(i);
            continue;
        }
        if (hasValue && name.compare(QLatin1String("AROCERTIFICATE"), Qt::CaseInsensitive) == 0) {
            QString keyPath;
            QString keyPassword;
            if (QFileInfo::exists(value)) {
                keyPath = CGlobal::readConsoleLine(QStringLiteral("Enter private key path :"), true).trimmed();
                if (!keyPath.isEmpty() && QFileInfo::exists(keyPath)) {
                    const QString answer =
                        CGlobal::readConsoleLine(QStringLiteral("Does private key has an associated password(yes/no) :"),
                                                 true)
                            .trimmed();
                    // Any answer containing "yes" counts, so "YES" leads to the password prompt,
                    // while "y" leaves the key password empty.
                    if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive))
                        keyPassword = CGlobal::promptPassword(QStringLiteral("Enter private key password :"));
                }
            }
            nyrAdapter.setClientCertificate(value, keyPath, keyPassword);
            parameters.removeAt(i);
            continue;
        }
        ++i;
    }

    if (user.isEmpty()) {
        metadataInterface.reloadCredentials();
        return true;
    }
    if (password.isEmpty())
        password = CGlobal::promptPassword(QStringLiteral("Provide Aro password for Aro username: "));
    metadataInterface.setClientCredentials(user, password);
    if (commandId != 6)
        return true;

    QString message;
    QString ignored;
    bool saved = false;
    // The credentials must already be set above, since this test is what decides whether they are
    // worth storing.
    if (!nyrAdapter.isControllerReachable(ignored))
        message = QStringLiteral("Aro cannot be accessed with the username and password supplied.");
    else if (metadataInterface.setCredentials(user, password) == 0) {
        saved = true;
        message = QStringLiteral(
            "Successfully saved Aro credentials. Use the command vek -cleararocreds to clear stored Aro credentials.");
    } else
        message = QStringLiteral("Error while saving credentials to database.");
    CGlobal::printConsole(message, true);
    VEK_LOG(LOG_INFO, message);
    return saved;
}
