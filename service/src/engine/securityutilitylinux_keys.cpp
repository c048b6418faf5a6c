// The GPG keys rpm checks component signatures with: the maker's four
// built-in keys, the keys of a folder the administrator names, and the record
// of the installed keys the signer check trusts.
#include "securityutilitylinux.h"

#include "engineconstants.h"
#include "trustanchors.h"

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/privatefilecopy.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kTheKeyFile = QStringLiteral("The key file");

// Runs one fixed rpm command line (split at blanks, no shell) within the
// limits; 0 with the collapsed output when it ended, else 1 after its line.
int runKeyCommand(const QString &command, QString &output, int &exitCode)
{
    // An argument that itself holds a blank would arrive as two, so a command built for this must
    // not contain one. Nor may the command be empty: takeFirst needs a word.
    QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString program = words.takeFirst();
    return CSecurityUtilityLinux::runLimited(program, words, command, output, exitCode);
}

// The installed-key search of a key file; true with the result when it ran,
// else false after its line.
bool searchForKeyFile(const QString &searchText, QString &found)
{
    switch (CSecurityUtilityLinux::searchInstalledPackages(searchText, found)) {
    case CSecurityUtilityLinux::SearchResult::Failed:
        VEK_LOG(LOG_ERROR, QStringLiteral("The command [%1] did not run correctly.")
                               .arg(CSecurityUtilityLinux::searchCommandText(searchText)));
        return false;
    case CSecurityUtilityLinux::SearchResult::Unreadable:
        VEK_LOG(LOG_ERROR, QStringLiteral("RPM QA command didnt produce any output."));
        return false;
    case CSecurityUtilityLinux::SearchResult::Found:
        break;
    }
    // A search without a hit also ends here, so true with an empty `found` means that no installed
    // package matched.
    return true;
}

// A copy of a built-in file that never replaces an existing entry.
bool copyBuiltinTo(const QString &name, const QString &destination)
{
    QByteArray bytes;
    if (!TrustAnchors::builtinBytes(name, bytes) || destination.startsWith(QLatin1Char('/')) == false)
        return false;
    // O_CREAT with O_EXCL fails when anything, even a dangling link, already has the name, so
    // nothing that lies in the destination directory is overwritten or written through.
    const int fd = ::open(QFile::encodeName(destination).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = CGlobal::writeDescriptorFully(fd, bytes);
    // close() stands first so that the descriptor is closed even after a failed write. Either
    // failure removes the file, so rpm is not given half a key.
    if (::close(fd) != 0 || !written) {
        ::unlink(QFile::encodeName(destination).constData());
        return false;
    }
    return true;
}

} // namespace

// Asks rpm which keys it has, copies the maker's missing ones out of the executable into the
// temporary directory and imports them in a single rpm run. 0 means that none was missing or that
// the import ended with exit code 0.
int CSecurityUtilityLinux::importKnownKeys()
{
    VEK_LOG(LOG_DEBUG, QStringLiteral("Import the known keys"));
    const QString query = QStringLiteral("%1 %2 %3").arg(QStringLiteral("rpm"), QStringLiteral("-q"), QStringLiteral("gpg-pubkey"));
    VEK_LOG(LOG_DEBUG, QStringLiteral("command : [%1]").arg(query));
    QString installed;
    int exitCode = 0;
    if (runKeyCommand(query, installed, exitCode) != 0)
        return 1;
    // The exit code says nothing useful here: with no key installed rpm ends
    // non-zero, and then simply no pattern matches.
    VEK_LOG(LOG_DEBUG, QStringLiteral("command : [%1] output : [%2]").arg(query, installed));

    QStringList missing;
    for (const TrustAnchors::MakerKey &key : TrustAnchors::makerKeys()) {
        // The collapsed output holds the installed keys on one line, so each pattern is tried
        // against all of them at once.
        if (!QRegularExpression(key.installedPattern()).match(installed).hasMatch())
            missing.append(key.builtinFileName());
    }
    if (missing.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("All needed Keys are installed on the system, import not required."));
        return 0;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Keys [%1] are not installed on the system, will be imported.")
                          .arg(missing.join(QStringLiteral(", "))));

    // A temporary directory that does not exist has no canonical path: then
    // nothing is copied (never into "/").
    const QString tempDir = CGlobal::s_tempDir.canonicalPath();
    QStringList copied;
    for (const QString &name : missing) {
        const QString source = TrustAnchors::resourcePath(name);
        const QString destination = tempDir + QLatin1Char('/') + name;
        if (tempDir.isEmpty() || !copyBuiltinTo(name, destination)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to copy source file [%1] to destnation [%2]").arg(source, destination));
            break;
        }
        VEK_LOG(LOG_DEBUG, QStringLiteral("Copied source file [%1] to destnation [%2]").arg(source, destination));
        copied.append(destination);
    }
    int result = 1;
    // All or nothing: with three keys missing and the second copy failing, `copied` holds one
    // path, 1 is not 3, and no import is run.
    if (!copied.isEmpty() && copied.size() == missing.size()) {
        const QString import = QStringLiteral("%1 %2 %3").arg(QStringLiteral("rpm"), QStringLiteral("--import"),
                                                               copied.join(QLatin1Char(' ')));
        VEK_LOG(LOG_DEBUG, QStringLiteral("command : [%1]").arg(import));
        QString output;
        exitCode = 0;
        if (runKeyCommand(import, output, exitCode) == 0) {
            if (exitCode != 0)
                VEK_LOG(LOG_ERROR, QStringLiteral("command : [%1] failed with output : [%2]").arg(import, output));
            else
                result = 0;
        }
    }
    // Runs on success and failure alike, and over `copied` only: a destination that could not be
    // created may be someone else's file.
    for (const QString &path : copied)
        CGlobal::removeFile(path);
    return result;
}

// importKeysFromDirectory changes the working directory and returns from several places; this
// wrapper restores the old one in a single spot.
int CSecurityUtilityLinux::importPublicKeys(const QString &keyDirectory)
{
    const QString saved = QDir::currentPath();
    const int result = importKeysFromDirectory(keyDirectory);
    QDir::setCurrent(saved);
    return result;
}

int CSecurityUtilityLinux::importKeysFromDirectory(const QString &keyDirectory)
{
    // tar unpacks into the working directory, and the key files below are opened by their bare
    // names, so both rely on this call.
    QDir::setCurrent(keyDirectory);
    const QStringList archives = listFiles(keyDirectory, {QStringLiteral("*.gz")});
    if (archives.isEmpty())
        VEK_LOG(LOG_INFO, QStringLiteral("No collection of public keys found. Trying to update all individual keys available in the location."));
    for (const QString &archive : archives) {
        // Someone else's archive unpacked as root: its owners and modes are
        // not taken over; tar's refusal of absolute and ".." names stays.
        int code = -1;
        const bool ran = runToFile(QStringLiteral("tar"),
                                   {QStringLiteral("-xvf"), keyDirectory + QLatin1Char('/') + archive, QStringLiteral("--touch"),
                                    QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions")},
                                   QLatin1String(EngineFiles::kOutputFile), false, &code);
        if (ran && code == 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Successfully unzipped the %1 file").arg(archive));
        else
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to open the TAR file to access the public keys. Verification of components might fail."));
    }

    // Listed only after the unpacking, so that keys from the archives are seen too. Only files of
    // the folder itself are named: a key unpacked into a subfolder is not picked up.
    QStringList keys = listFiles(keyDirectory, {QStringLiteral("*.pub")});
    if (keys.isEmpty()) {
        VEK_LOG(LOG_WARN, QStringLiteral("No Keys to import. Verification of components might have a problem."));
        return 1;
    }
    // The file name must carry the key id: "89ABCDEF.pub" gives "89abcdef", which is found in
    // rpm's listing "gpg-pubkey-89abcdef-<release>". A key whose file name matches no listing is
    // still imported, but not recorded.
    auto searchText = [](const QString &name) {
        QString text = name;
        return text.remove(QStringLiteral(".pub"), Qt::CaseSensitive).toLower();
    };
    const QStringList recorded = readImportedKeys();
    if (!recorded.isEmpty()) {
        const QStringList candidates = keys;
        for (const QString &name : candidates) {
            QString found;
            // Dropped only when both installed and recorded. A key that is installed but not in
            // the record stays on the list, so that the import below can record it.
            if (searchForKeyFile(searchText(name), found) && !found.isEmpty() && recorded.contains(found)) {
                keys.removeAll(name);
                VEK_LOG(LOG_INFO, QStringLiteral("Removed the key=[%1] from the list").arg(name));
            }
        }
    }
    if (keys.isEmpty()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Found no new keys to import from the input set of public keys"));
        return 0;
    }

    // Becomes 0 with the first key imported, so 1 means that none was; a refused or failed key is
    // logged and skipped.
    int result = 1;
    for (const QString &name : keys) {
        if (!acceptRpmName(kTheKeyFile, name))
            continue;
        // rpm reads a private copy of the key file, under a name of the
        // agent's own.
        const std::unique_ptr<CPrivateFileCopy> key = privateCopyForRpm(kTheKeyFile, name, QStringLiteral("key.pub"));
        QByteArray output;
        int code = -1;
        if (!key || !runCapture(QStringLiteral("rpm"), {QStringLiteral("--import"), key->path()}, true, output, code)
            || code != 0) {
            VEK_LOG(LOG_WARN, QStringLiteral("Failed to import the public key=[%1]. Verification of components might have a problem.")
                                  .arg(name));
            continue;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Import of public key=[%1] has succeeded. Can proceed onto RPM verification using updated public keys.")
                              .arg(name));
        // Set before the record is written: the import counts even when the key cannot be found or
        // recorded afterwards, though the signer check does not accept a key that is not recorded.
        result = 0;
        QString found;
        if (!searchForKeyFile(searchText(name), found) || found.isEmpty())
            continue;
        if (appendImportedKey(found))
            VEK_LOG(LOG_INFO, QStringLiteral("Successfully written key=[%1] into GPG key file").arg(found));
        else
            VEK_LOG(LOG_WARN, QStringLiteral("Failed to write the key=[%1] into GPG key file").arg(found));
    }
    return result;
}

QStringList CSecurityUtilityLinux::readImportedKeys()
{
    QString text;
    if (!CGlobal::readTextFile(text, QLatin1String(EngineFiles::kImportedKeysFile))) {
        VEK_LOG(LOG_INFO, QStringLiteral("Reading Contents from GPG file:%1 failed").arg(QLatin1String(EngineFiles::kImportedKeysName)));
        // An unreadable record gives an empty list, without the maker's keys, and the signer check
        // then fails.
        return QStringList();
    }
    // KeepEmptyParts makes "a;b;" into "a", "b" and "", and an empty text into one empty entry.
    // Callers must therefore rule out an empty search result before they look it up in this list.
    QStringList entries = text.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const TrustAnchors::MakerKey &key : TrustAnchors::makerKeys()) {
        const QString name = key.installedName();
        if (!entries.contains(name)) {
            entries.append(name);
            // The entry counts for this call even when the append fails; the next call then finds
            // it missing and tries again.
            appendImportedKey(name);
        }
    }
    return entries;
}

bool CSecurityUtilityLinux::appendImportedKey(const QString &entry)
{
    QFile file(QString::fromLatin1(EngineFiles::kImportedKeysFile));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    // Each entry ends with ";", where readImportedKeys splits, so an entry must not hold one
    // itself. Duplicates are not looked for here.
    file.write((entry + QLatin1Char(';')).toLatin1());
    file.close();
    return true;
}
