#pragma once
// CConfigurationFileReader: the configuration file (two-line entries, the key
// between "[<" and ">]", the value on the next line) read into the "parameter"
// records the set executor applies. Both configuration imports read with it;
// they differ only in whether the value check prints its refusal.
//
// The whole file is refused for an empty or unknown key, a value without a
// key or a second value, and a value the setting's rules refuse; a key
// without a value is dropped, and so is a masked baseline URI (the agent's
// own exports write it masked; the stored one is the real one).
#include <QHash>
#include <QSharedPointer>
#include <QString>

#include "hintent/chintent.h"

class CCommandExecutor;

class CConfigurationFileReader
{
public:
    // `quiet`: the value check's refusal goes to the log only.
    // `selfUpdate`: the agent is updating itself (IsSelfUpdate).
    CConfigurationFileReader(const QHash<QString, int> &publicKeys, const QHash<QString, int> &internalKeys,
                             bool quiet, bool selfUpdate);

    // True when the whole file was read and accepted; `records` then holds
    // one record per entry (parameter_name, parameter_index, parameter_value
    // as read). Left as it was when the file does not open; emptied first
    // otherwise. A staging directory the policy refuses is left out of
    // `records` (with its WARN) and counted in `leftOut`.
    bool readParameterFile(const QString &path, HIntentList &records, int *leftOut = nullptr) const;
    // The key id of an upper-case key, public keys first.
    bool lookupSettingKey(const QString &name, int &keyId) const;
    // The setting's value rules; the value itself is never changed.
    bool isValidParameterValue(int keyId, const QString &value) const;

    // The import of both verbs: the file at `path` read and handed to the
    // set executor, the outcome shown through `shower`. 1 when the file is
    // missing, unreadable or refused (nothing is applied then), else the
    // set executor's result. A file that cannot be read is named with the
    // reason; `onZab`: a file missing from the mounted image is told as such.
    // `inPart`, when given, tells whether the failure was a partial import:
    // the accepted settings stored, the refused ones named above.
    int importFile(const QString &path, CCommandExecutor &shower,
                   const QSharedPointer<CCommandExecutor> &setExecutor, bool *inPart = nullptr,
                   bool onZab = false) const;

    // The mask the agent's exports write in place of a URI's user part.
    static const char UriMask[]; // "<********>"

private:
    // The file's bytes; false (logged, `why` the reason) when it is not a
    // regular file that can be read.
    static bool readFile(const QString &path, QByteArray &content, QString *why);
    bool parseParameterText(const QByteArray &content, HIntentList &records, int *leftOut) const;

    QHash<QString, int> m_publicKeys;
    QHash<QString, int> m_internalKeys;
    bool m_quiet;
    bool m_selfUpdate;
};
