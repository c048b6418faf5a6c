// The proof of the component packages: packages without signature by the
// built-in list of their hashes, RPM packages by their signature and signer.
#include "securityutilitylinux.h"

#include "engineconstants.h"
#include "trustanchors.h"

#include "crypto/crypto.h"
#include "crypto/msgdigest.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "global/privatefilecopy.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <memory>
#include <vector>

namespace {

// How the messages name a package given by path and one of the staging directory.
const QString kThePackage = QStringLiteral("The package");
const QString kTheComponent = QStringLiteral("The component");

// rpm's own signature line of a package (the form of its "Signature" field,
// read from the signature tags), never text the package carries: "(none)"
// for an unsigned package, else "<algorithm>, <date>, Key ID <id>".
const QString &signatureQueryFormat()
{
    // Each %|TAG?{present}:{absent}| step falls through to the next when its tag is missing, so
    // "(none)" appears only when all four are absent. The doubled backslash leaves \n for rpm
    // itself to turn into a line feed.
    static const QString format = QStringLiteral(
        "%|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{%|SIGGPG?{%{SIGGPG:pgpsig}}:"
        "{%|SIGPGP?{%{SIGPGP:pgpsig}}:{(none)}|}|}|}|\\n");
    return format;
}

QStringList signatureQuery(const QString &packagePath)
{
    return {QStringLiteral("-qp"), QStringLiteral("--qf"), signatureQueryFormat(), packagePath};
}

// The signer's short key id (its last eight hexadecimal digits, lower case)
// from rpm's signature line; empty when the package carries no signature.
QString signerKeyId(const QString &signatureLine)
{
    // The anchors span the whole text and [^\n]* cannot cross a line feed, so only a single line
    // ending in the id matches. For "Key ID 0123456789ABCDEF" group 1 takes all 16 digits and
    // right(8) and toLower() leave "89abcdef"; an id of eight digits is kept whole.
    static const QRegularExpression pattern(QStringLiteral("^[^\\n]*, Key ID ([0-9A-Fa-f]{8,16})$"));
    const QRegularExpressionMatch match = pattern.match(signatureLine.trimmed());
    return match.hasMatch() ? match.captured(1).right(8).toLower() : QString();
}

// Whether the signer is one of the maker's four keys.
bool isMakerKey(const QString &keyId)
{
    for (const TrustAnchors::MakerKey &key : TrustAnchors::makerKeys()) {
        if (!keyId.isEmpty() && key.id.compare(keyId, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// rpm started with a limit, for the single-package checks.
int runSinglePackageCheck(const QStringList &args, QString &output)
{
    const QString command = QStringLiteral("rpm ") + args.join(QLatin1Char(' '));
    VEK_LOG(LOG_DEBUG, QStringLiteral("command : [%1]").arg(command));
    int exitCode = 0;
    // rpm's exit code is dropped here: 0 says only that rpm started and ended within the limits,
    // and the callers read their verdict from the output.
    return CSecurityUtilityLinux::runLimited(QStringLiteral("rpm"), args, command, output, exitCode);
}

// rpm --checksig of the private copy of the package `shown`.
int checksigOf(const CPrivateFileCopy &package, const QString &shown)
{
    QString output;
    if (runSinglePackageCheck({QStringLiteral("--checksig"), package.path()}, output) != 0)
        return 1;
    VEK_LOG(LOG_DEBUG, QStringLiteral("rpm query output : [%1]").arg(output));
    if (CSecurityUtilityLinux::matchChecksig(output).hasMatch())
        return 0;
    VEK_LOG(LOG_ERROR, QStringLiteral("RPM Checksig verification failed for rpm : [%1] with output [%2]").arg(shown, output));
    return 1;
}

// Whether one of the maker's keys signed the private copy of `shown`.
int knownSignerOf(const CPrivateFileCopy &package, const QString &shown)
{
    QString output;
    if (runSinglePackageCheck(signatureQuery(package.path()), output) != 0)
        return 1;
    if (isMakerKey(signerKeyId(output)))
        return 0;
    VEK_LOG(LOG_ERROR, QStringLiteral("RPM %1 key is unknown, rpm query output is [%2]").arg(shown, output));
    return 1;
}

QString readUpToNul(QFile &file)
{
    QByteArray bytes = file.readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromLocal8Bit(bytes);
}

} // namespace

// Traced with three results: "/t/pkg.rpm: digests signatures OK" takes the first alternative;
// "/t/pkg.rpm: digests OK" has neither " signatures OK" nor a signature kind and fails;
// "/t/pkg.rpm: RSA sha1 (md5) PGP md5 NOT OK" is stopped by the lookahead.
QRegularExpressionMatch CSecurityUtilityLinux::matchChecksig(const QString &result)
{
    // No "NOT OK" anywhere after the path, and either the newer verdict or,
    // in the older wording, a signature kind among the checked ones (written
    // in lower case: rpm writes a kind it had no key for in capitals).
    static const QRegularExpression pattern(QStringLiteral(
        "^(.*\\.rpm):(?![\\s\\S]*NOT OK)(?:[\\s\\S]* signatures|[\\s\\S]*\\b(?:rsa|dsa|pgp|gpg)\\b[\\s\\S]*) OK$"));
    return pattern.match(result);
}

// Runs the two proofs in order, hash list first, and returns 1 at the first that fails. The
// working directory is not set back at the end, so a caller that needs its own must restore it.
int CSecurityUtilityLinux::verifyComponents(const QString &stagingDirectory)
{
    // Packages without signature: "*.qcexe", and the ".rared" packages the
    // stage copies too, which must not reach the engine unchecked.
    const QStringList unsignedPackages =
        listFiles(stagingDirectory, {QStringLiteral("*.qcexe"), QStringLiteral("*.rared")});
    // verifyChecksumList and verifyRpmPackages take the directory from this member, so it must be
    // set before either runs.
    m_stagingdirectory = stagingDirectory;
    const QString listName = QLatin1String(EngineFiles::kUnsignedComponentsList);
    // The built-in list always stands in for one the bundle brought.
    const TrustAnchors::PlaceResult placed = TrustAnchors::placeBuiltinFile(stagingDirectory, listName);
    if (placed == TrustAnchors::PlaceResult::Replaced)
        VEK_LOG(LOG_INFO, QStringLiteral("Replaced %1 in the staging directory with the built-in copy").arg(listName));
    if (placed == TrustAnchors::PlaceResult::Written || placed == TrustAnchors::PlaceResult::Replaced) {
        // The signer check further down writes its search output into the working directory, so
        // from here on that is the staging directory.
        QDir::setCurrent(stagingDirectory);
    } else {
        VEK_LOG(LOG_ERROR, QStringLiteral("The SHA512 file=[%1] could not be copied to the stagingDirectory=[%2]. Verification will fail.")
                               .arg(listName, stagingDirectory));
    }
    if (!unsignedPackages.isEmpty() && verifyChecksumList(unsignedPackages) == 1) {
        VEK_LOG(LOG_ERROR, QStringLiteral("SHA512SUM verification of QCEXEs has failed."));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("SHA512SUM verification of QCEXEs has succeeded. Proceeding to RPM verification."));
    if (verifyRpmPackages() == 1) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Checksig verification of RPMs has failed."));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Checksig verification of RPMs has succeeded."));
    return 0;
}

// Takes the list by value because it is used up as a to-do list: each component proved OK is
// struck off, and 0 is returned only when none is left. verifyRpmPackages also uses it as the last
// resort for packages not proved by signature.
int CSecurityUtilityLinux::verifyChecksumList(QStringList componentNames)
{
    const QString saved = QDir::currentPath();
    QDir::setCurrent(m_stagingdirectory);
    const QString outName = QLatin1String(EngineFiles::kOutputFile);
    // The exit code is not asked for: sha512sum also ends non-zero when the list names a component
    // this stage does not hold, which is no failure here. Only the result lines of the wanted
    // components count.
    runToFile(QStringLiteral("sha512sum"), {QStringLiteral("-c"), QLatin1String(EngineFiles::kUnsignedComponentsList)},
              outName, true);
    int result = 1;
    QFile out(outName);
    if (!out.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("RPM verification failed to run. Staging will not proceed."));
    } else {
        const QString text = readUpToNul(out).replace(QLatin1Char('\n'), QStringLiteral("||"));
        out.close();
        // Only a result line of its own proves a component: "a.qcexe: OK"
        // inside "ba.qcexe: OK" proves nothing about a.qcexe.
        const QStringList lines = text.split(QStringLiteral("||"));
        int i = 0;
        // The index moves on only past a name that stays. In [a, b, c] with b proved at i = 1,
        // removeAll leaves [a, c] and i = 1 already points to c; a step there would skip it.
        while (i < componentNames.size()) {
            const QString name = componentNames.at(i);
            if (!text.contains(name + QLatin1Char(':'))) {
                VEK_LOG(LOG_ERROR, QStringLiteral("The component [%1] was not found in the RPM checksig command output.").arg(name));
                ++i;
            } else if (lines.contains(name + QStringLiteral(": OK"))) {
                VEK_LOG(LOG_INFO, QStringLiteral("The verification of the component=[%1] succeeded. It has been removed from componentList.")
                                      .arg(name));
                componentNames.removeAll(name);
            } else {
                ++i;
            }
        }
        if (!componentNames.isEmpty()) {
            VEK_LOG(LOG_ERROR, QStringLiteral("The verification failed. The components not verified are=[%1].")
                                   .arg(componentNames.join(QStringLiteral("##"))));
        } else {
            VEK_LOG(LOG_INFO, QStringLiteral("The verification of the entire component list has succeeded."));
            result = 0;
        }
    }
    CGlobal::removeFile(outName);
    QDir::setCurrent(saved);
    return result;
}

// Sorts the packages by three outcomes: a refused name fails the whole run, a package with proved
// signature, signer and unchanged bytes leaves `unverified`, and the rest must pass the built-in
// hash list.
int CSecurityUtilityLinux::verifyRpmPackages()
{
    QStringList unverified = listFiles(m_stagingdirectory, {QStringLiteral("*.rpm")});
    const QString keysPath = m_stagingdirectory + QLatin1Char('/') + QLatin1String(EngineFiles::kKeysFolder);
    CGlobal::makePath(QDir(m_stagingdirectory), keysPath);
    if (QFileInfo(keysPath).isDir())
        VEK_LOG(LOG_INFO, QStringLiteral("The Keys path is created. Public Keys will be stored at [%1]").arg(keysPath));
    // A failed import does not end the run: a package rpm then has no key for stays on the list
    // and still has the hash list to pass.
    if (importKnownKeys() == 1)
        VEK_LOG(LOG_ERROR, QStringLiteral("The import of the public keys has failed."));
    else
        VEK_LOG(LOG_INFO, QStringLiteral("The import of the public keys is successful."));
    // A package whose name rpm would expand is never asked about: it stays
    // unverified, and no checksum vouches for it either.
    QStringList refused;
    // The two tests catch different names: "-x.rpm" is refused by its bare name, as the full path
    // begins with the staging directory, while a "%" in that directory shows only in the full
    // path.
    for (const QString &name : unverified) {
        if (!acceptRpmName(kTheComponent, name)
            || !acceptRpmName(kTheComponent, m_stagingdirectory + QLatin1Char('/') + name))
            refused.append(name);
    }
    // Taken out only after the loop above, because that loop iterates over `unverified` itself.
    for (const QString &name : refused)
        unverified.removeAll(name);
    if (unverified.isEmpty())
        return refused.isEmpty() ? 0 : 1;

    // rpm reads private copies under names of the agent's own; a package
    // passes only when what lies in the staging directory afterwards is still
    // what rpm read.
    struct Checked
    {
        QString name;
        std::unique_ptr<CPrivateFileCopy> copy;
    };
    std::vector<Checked> checked;
    // rpm reports the path of the copy, not the package's own name, so this maps the path back to
    // its place in `checked`. An index is kept because a growing vector moves its elements.
    QHash<QString, size_t> byCopyPath;
    QStringList args{QStringLiteral("--checksig")};
    for (const QString &name : unverified) {
        std::unique_ptr<CPrivateFileCopy> copy = packageForRpm(kTheComponent, m_stagingdirectory + QLatin1Char('/') + name);
        // Without a copy the package is not shown to rpm; it stays in `unverified` and falls to
        // the hash list.
        if (!copy)
            continue;
        // Must come before the push_back: size() is now the index the new entry will get (0 for
        // the first), and after std::move `copy` is null and has no path to give.
        byCopyPath.insert(copy->path(), checked.size());
        args.append(copy->path());
        checked.push_back({name, std::move(copy)});
    }
    const QString outName = QLatin1String(EngineFiles::kChecksigOutputFile);
    if (!checked.empty()) {
        // One run covers the packages together. Its exit code is not asked for, since one bad
        // package makes it non-zero for them all; the result lines below decide for each. Error
        // output is not merged, so it cannot mix into those lines.
        runToFile(QStringLiteral("rpm"), args, outName, false);
        QFile out(outName);
        if (!out.open(QIODevice::ReadOnly | QIODevice::Text)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("RPM Checksig verification failed to run. Staging will not proceed."));
        } else {
            const QStringList lines = readUpToNul(out).split(QLatin1Char('\n'));
            out.close();
            for (const QString &line : lines) {
                const QRegularExpressionMatch match = matchChecksig(line);
                // Each copy's verdict counts once.
                if (!match.hasMatch() || !byCopyPath.contains(match.captured(1)))
                    continue;
                const Checked &package = checked.at(byCopyPath.take(match.captured(1)));
                VEK_LOG(LOG_INFO, QStringLiteral("Checksig verification of %1 has been completed successfully. Proceeding to Signer verification.")
                                      .arg(package.name));
                // The comparison with the source comes last, so that it covers the time both rpm
                // runs took.
                if (checkSignerInfo(package.name, package.copy->path()) == 0
                    && stillTheCheckedPackage(kTheComponent, *package.copy))
                    unverified.removeAll(package.name);
                else
                    VEK_LOG(LOG_WARN, QStringLiteral("Signer could not be verified for %1").arg(package.name));
            }
        }
    }
    CGlobal::removeFile(outName);
    if (unverified.isEmpty())
        return refused.isEmpty() ? 0 : 1;
    VEK_LOG(LOG_INFO, QStringLiteral("%1 components could not be verified through signature; verifying them using checksum")
                          .arg(unverified.size()));
    // && binds tighter than ?:, so a refused name gives 1 even when the checksums pass.
    return verifyChecksumList(unverified) == 0 && refused.isEmpty() ? 0 : 1;
}

// Turns the package's signature into a key id, looks that id up among the installed packages,
// where rpm lists its keys as gpg-pubkey entries, and asks whether the listing found is a recorded
// key. 0 needs all three steps.
int CSecurityUtilityLinux::checkSignerInfo(const QString &packageName, const QString &checkedPath)
{
    const QString signerName = QLatin1String(EngineFiles::kSignerOutputFile);
    const QString searchName = QLatin1String(EngineFiles::kSignerSearchFile);
    // The signer comes from rpm's signature tags alone: a description that
    // ends like a signature line proves nothing.
    const QStringList query = signatureQuery(checkedPath);
    QByteArray header;
    int code = -1;
    const bool ran = runCapture(QStringLiteral("rpm"), query, false, header, code) && code == 0;
    const QByteArray kept = ran ? header.trimmed() : QByteArray();
    if (!writeNewFile(signerName, kept) || kept.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The command=[%1] did not run properly. The signer verification for component [%2] might fail.")
                               .arg(QStringLiteral("rpm %1 > %2").arg(query.join(QLatin1Char(' ')), signerName),
                                    packageName));
        return 1;
    }

    int result = 1;
    bool searched = false;
    QFile signer(signerName);
    if (!signer.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("RPM verification failed to run. Staging will not proceed."));
    } else {
        const QString text = readUpToNul(signer);
        signer.close();
        // For a line ending in "Key ID 0123456789abcdef" this is "89abcdef", the form in which rpm
        // names the key: gpg-pubkey-89abcdef-<release>. The lower case matters, as the search
        // below takes case as given.
        const QString keyId = signerKeyId(text);
        QString installed;
        if (!text.contains(QLatin1String("key ID"), Qt::CaseInsensitive)) {
            // Unsigned: nothing to say beyond the result.
        } else if (keyId.isEmpty()) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to determine Signer Information for component [%1]. Could not parse KEY ID.")
                                   .arg(packageName));
        } else {
            searched = true;
            switch (searchInstalledPackages(keyId, installed)) {
            case SearchResult::Failed:
                VEK_LOG(LOG_ERROR, QStringLiteral("The command [%1] did not run correctly. The signer verification for component [%2] might fail.")
                                       .arg(searchCommandText(keyId), packageName));
                break;
            case SearchResult::Unreadable:
                VEK_LOG(LOG_ERROR, QStringLiteral("RPM Signer verification failed to run. Staging will not proceed."));
                break;
            case SearchResult::Found:
                // The search ran but no line holds the id, so the signer's key is not installed.
                // The break leaves the switch, not the method, and the files are still removed
                // below.
                if (installed.isEmpty()) {
                    VEK_LOG(LOG_ERROR, QStringLiteral("Unable to determine Signer Information for component [%1].").arg(packageName));
                    break;
                }
                // `installed` must equal one entry as a whole. Two matching lines come back joined
                // by a blank and pass only if the record holds that same joined text, as a folder
                // import stores it.
                const QStringList recorded = readImportedKeys();
                if (recorded.isEmpty()) {
                    VEK_LOG(LOG_ERROR, QStringLiteral("GPG key imported list was empty. Verification failed for [%1]").arg(packageName));
                } else if (recorded.contains(installed)) {
                    VEK_LOG(LOG_INFO, QStringLiteral("Signer information for the component=[%1] verified.").arg(packageName));
                    result = 0;
                } else {
                    VEK_LOG(LOG_ERROR, QStringLiteral("Signer information for the component=[%1] not available in the list of verified BREL public keys. Verification failed.")
                                           .arg(packageName));
                }
                break;
            }
        }
    }
    if (searched)
        CGlobal::removeFile(searchName);
    CGlobal::removeFile(signerName);
    return result;
}

// Answers whether the signature checks out, not who signed. A null copy or a failed step ends the
// chain at once with 1.
int CSecurityUtilityLinux::checkRpmSignature(const QString &packagePath)
{
    if (!acceptRpmName(kThePackage, packagePath))
        return 1;
    const std::unique_ptr<CPrivateFileCopy> package = packageForRpm(kThePackage, packagePath);
    return package && checksigOf(*package, packagePath) == 0 && stillTheCheckedPackage(kThePackage, *package) ? 0 : 1;
}

// Answers only whose key the signature names; it does not ask rpm whether the signature holds.
// checkMakerSignedPackage joins both questions.
int CSecurityUtilityLinux::checkKnownSignerKey(const QString &packagePath)
{
    VEK_LOG(LOG_DEBUG, QStringLiteral("Checking the component for known key"));
    if (!acceptRpmName(kThePackage, packagePath))
        return 1;
    const std::unique_ptr<CPrivateFileCopy> package = packageForRpm(kThePackage, packagePath);
    return package && knownSignerOf(*package, packagePath) == 0 && stillTheCheckedPackage(kThePackage, *package) ? 0
                                                                                                               : 1;
}

int CSecurityUtilityLinux::checkMakerSignedPackage(const QString &packagePath)
{
    if (!acceptRpmName(kThePackage, packagePath))
        return 1;
    // One copy serves both checks, so the verdict on the signature and the signer's key id speak
    // of the same bytes. Calling the two single checks in turn would make two copies and lose
    // that.
    const std::unique_ptr<CPrivateFileCopy> package = packageForRpm(kThePackage, packagePath);
    if (!package || checksigOf(*package, packagePath) != 0)
        return 1;
    VEK_LOG(LOG_DEBUG, QStringLiteral("Checking the component for known key"));
    return knownSignerOf(*package, packagePath) == 0 && stillTheCheckedPackage(kThePackage, *package) ? 0 : 1;
}

bool CSecurityUtilityLinux::isTrustedPackage(const QString &packagePath)
{
    TrustAnchors::ensureRegistered();
    QByteArray list;
    if (!TrustAnchors::builtinBytes(QLatin1String(EngineFiles::kUnsignedComponentsList), list))
        return false;
    QFile file(packagePath);
    // isFile() is asked before open(), because opening a named pipe could wait for a writer
    // without end.
    if (!QFileInfo(packagePath).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    QByteArray digest;
    // The run-time libcrypto digest when it loads (the speed of sha512sum),
    // else Qt's own.
    if (kivsrv::crypto::EnsureInitialized() == 0) {
        kivsrv::crypto::MsgDigest md(kivsrv::crypto::AlgSha512);
        QByteArray block(1 << 20, Qt::Uninitialized);
        qint64 n = 0;
        while ((n = file.read(block.data(), block.size())) > 0)
            md.Update(block.constData(), size_t(n));
        // read() gives 0 at the end of the file and -1 on an error; without this test the digest
        // of the part read so far would be taken for the file's.
        if (n < 0)
            return false;
        QByteArray raw(int(md.GetSize()), '\0');
        if (raw.isEmpty() || md.Finish(raw.data(), size_t(raw.size())) != 0)
            return false;
        digest = raw.toHex();
    } else {
        QCryptographicHash hash(QCryptographicHash::Sha512);
        if (!hash.addData(&file))
            return false;
        digest = hash.result().toHex();
    }
    // sha512sum lines: "<hex>  <name>", or "<hex> *<name>".
    for (const QByteArray &line : list.split('\n')) {
        const QByteArray entry = line.trimmed();
        const int blank = entry.indexOf(' ');
        // SHA-512 gives 64 bytes, so 128 hexadecimal digits: a first blank at any other place
        // marks a line without such a hash. toHex writes lower case, hence toLower on the list's
        // side only. The file name in the line is not compared.
        if (blank == 128 && entry.left(blank).toLower() == digest)
            return true;
    }
    return false;
}
