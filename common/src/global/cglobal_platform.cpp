// Versions, paths and platform probes.
#include "cglobal.h"
#include "logger.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

// Probes the host and the installed package by running tools such as rpm, lspci, vmware and
// dmidecode and reading their text, and adds helpers for paths, files and strings. Most probes are
// independent and run their command again on each call. Two leave their result in static members:
// the build comparison keeps its first conclusive answer until it is reset, and the PCI probe
// overwrites s_supportedPlatform, which reads true until that probe has run. A tool that cannot be
// run reads as "no" or as a failure code, not as an error of its own.
bool CGlobal::s_supportedPlatform = true;
// Set only once both build numbers were read; until then s_ownBuildNewer is false and says nothing
// about the package.
bool CGlobal::s_ownBuildCached = false;
bool CGlobal::s_ownBuildNewer = false;

namespace {

struct VersionNumbers
{
    int major = 0;
    int minor = 0;
    int sub = 0;
};

// "3.0.0-123": major before the first ".", minor up to the second ".", sub up
// to the next "." or "-". Missing or non-numeric parts read as 0.
VersionNumbers splitVersion(const QString &version)
{
    VersionNumbers v;
    // "3.0.0-123" splits into "3", "0" and "0-123"; cutting the last at "-" leaves sub 0, so the
    // build number never counts here. value() gives an empty string past the end, so a short text
    // like "3" needs no length check.
    const QStringList parts = version.split(QLatin1Char('.'));
    v.major = parts.value(0).toInt();
    v.minor = parts.value(1).toInt();
    v.sub = parts.value(2).section(QLatin1Char('-'), 0, 0).toInt();
    return v;
}

// applicationDirPath() needs an application object, so before one exists the directory is taken
// from the link /proc/self/exe instead.
QString executableDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

} // namespace

// Strictly newer, with the build ignored: "3.0.1" and "3.1" give true, "3.0.0-123" and "2.9.9"
// give false.
bool CGlobal::isVersionNewerThan300(const QString &version)
{
    const VersionNumbers v = splitVersion(version);
    VEK_LOG(LOG_INFO, QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(v.major).arg(v.minor).arg(v.sub));
    if (v.major > 3)
        return true;
    if (v.major == 3 && v.minor > 0)
        return true;
    return v.major == 3 && v.minor == 0 && v.sub >= 1;
}

bool CGlobal::isVersion300(const QString &version)
{
    const VersionNumbers v = splitVersion(version);
    return v.major == 3 && v.minor == 0 && v.sub == 0;
}

// Compares the build in the package's file name with that of the installed vek package. Once
// cached, the answer is returned for whatever packagePath is given, so resetOwnBuildCheck() must
// come before a question about another package.
bool CGlobal::isOwnBuildNewer(const QString &packagePath)
{
    if (s_ownBuildCached)
        return s_ownBuildNewer;

    // "vek-3.0.0-123.linux.rpm" loses its prefix and everything from ".linux" on, leaving
    // "3.0.0-123", whose second "-" field gives build 123. A name without "vek-" leaves rest empty
    // and the build 0, which the check at the end turns away.
    const QString fileName = lastPathComponent(packagePath);
    QString rest;
    const int at = fileName.indexOf(QLatin1String("vek-"));
    if (at >= 0) {
        rest = fileName.mid(at + 4);
        const int second = rest.indexOf(QLatin1String("vek-"));
        if (second >= 0)
            rest.truncate(second);
    }
    const int platformAt = rest.indexOf(QLatin1String(".linux"));
    const QString packageVersion = platformAt >= 0 ? rest.left(platformAt) : rest;
    const int availableBuild = packageVersion.section(QLatin1Char('-'), 1, 1).toInt();
    VEK_LOG(LOG_INFO, QStringLiteral("Component version is %1 and available Build is %2")
                          .arg(packageVersion)
                          .arg(availableBuild));

    // rpm itself expands the \n, so version and release arrive on two lines. execShell() also
    // fails on a non-zero exit or empty output, which covers a package that is not installed.
    const QString command = QStringLiteral("rpm -q --qf '%{VERSION}\\n%{RELEASE}\\n' vek");
    QByteArray answer;
    if (!execShell(command, answer)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to run the command %1").arg(command));
        VEK_LOG(LOG_INFO, QStringLiteral("Could not detect the component build numbers"));
        // Nothing is cached on this path, so the value is still false and the next call asks rpm
        // again.
        return s_ownBuildNewer;
    }
    const QStringList lines = QString::fromUtf8(answer).split(QLatin1Char('\n'));
    if (lines.size() < 2) {
        VEK_LOG(LOG_INFO, QStringLiteral("Could not detect the component build numbers"));
        return s_ownBuildNewer;
    }
    const QString installedVersion = lines.at(0).trimmed();
    // A release such as "100.el8" counts as build 100; the part after the dot would make toInt()
    // fail and give 0.
    const int currentBuild = lines.at(1).trimmed().section(QLatin1Char('.'), 0, 0).toInt();
    VEK_LOG(LOG_INFO, QStringLiteral("Current Component version is %1 and current Build is %2")
                          .arg(installedVersion)
                          .arg(currentBuild));

    // A build of 0 means that the number was missing or unreadable, so only two positive builds
    // are compared and cached. Only a 3.0.0 package can count as newer: installed build 100
    // against "3.0.0-123" gives true, against "3.0.1-123" false. The installed version is logged
    // but not compared.
    if (availableBuild > 0 && currentBuild > 0 && !packageVersion.isEmpty()) {
        s_ownBuildNewer = currentBuild < availableBuild && isVersion300(packageVersion);
        s_ownBuildCached = true;
        return s_ownBuildNewer;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Could not detect the component build numbers"));
    return s_ownBuildNewer;
}

void CGlobal::resetOwnBuildCheck()
{
    s_ownBuildCached = false;
    s_ownBuildNewer = false;
}

// The parts are compared as numbers, so 4.9 ranks below 4.12, while 4.14 and 5.0 pass. A failed
// query or a version without a dot gives false.
bool CGlobal::isRpmVersionAtLeast412()
{
    QByteArray answer;
    if (!execShell(QStringLiteral("rpm -q --qf '%{VERSION}' rpm"), answer) || answer.isEmpty())
        return false;
    const QString version = QString::fromUtf8(answer);
    if (!version.contains(QLatin1Char('.')))
        return false;
    const QString majorText = version.section(QLatin1Char('.'), 0, 0);
    const QString minorText = version.section(QLatin1Char('.'), 1, 1);
    VEK_LOG(LOG_INFO, QStringLiteral("rpm major version: %1.").arg(majorText));
    VEK_LOG(LOG_INFO, QStringLiteral("rpm minor version: %1.").arg(minorText));
    const int major = majorText.toInt();
    const int minor = minorText.toInt();
    return major > 4 || (major == 4 && minor >= 12);
}

bool CGlobal::getTempDirectory(QString &path)
{
    path = QStringLiteral("/tmp");
    return true;
}

bool CGlobal::getSystemTempPath(QString &path)
{
    path = QStringLiteral("/tmp");
    return true;
}

// Only sets the path, /opt/kiv/kivvek; the directory is not created here.
bool CGlobal::initBaseDirectory()
{
    s_baseDir = QDir(QStringLiteral("/opt/kiv"));
    s_baseDir = QDir(s_baseDir.absoluteFilePath(QStringLiteral("kivvek")));
    return true;
}

// Creates the directory with its missing parents and returns whether it exists afterwards, so one
// that was already there is a success and a file in its place a failure.
bool CGlobal::makePath(QDir directory, QString path)
{
    const QString base = QStringLiteral("/opt/vek/");
    const QString dirAbs = directory.absolutePath();
    QString target;
    if (path == dirAbs) {
        target = dirAbs;
    } else if (QDir::isAbsolutePath(path)) {
        // An absolute path names itself, wherever the directory lies.
        target = QDir::cleanPath(path);
    } else {
        path.remove(base, Qt::CaseInsensitive);
        // For /opt/vek/data and "logs" the result is /opt/vek/data/logs. The match ignores case
        // and the base is put back in lower case, so /OPT/VEK/data leads to the same place.
        // /opt/vek itself has no final slash and takes the other branch, with an equal result.
        if (dirAbs.startsWith(base, Qt::CaseInsensitive)) {
            // The directory is taken relative to the base; built without
            // changing the process's current directory, which other threads see.
            QString relative = dirAbs;
            relative.remove(base, Qt::CaseInsensitive);
            target = QDir::cleanPath(base + relative + QLatin1Char('/') + path);
        } else {
            target = QDir::cleanPath(dirAbs + QLatin1Char('/') + path);
        }
    }
    QDir().mkpath(target);
    return QFileInfo(target).isDir();
}

int CGlobal::createVersionDirectory()
{
    // Gives "3_0_0_", made beside the executable's own directory: a program in /opt/vek/bin gets
    // /opt/vek/3_0_0_. Returns 0 when the directory exists afterwards and 1 otherwise.
    const QString dirName = QStringLiteral("3.0.0.").replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString parent = executableDirectory() + QLatin1Char('/') + QStringLiteral("../");
    const QString target = QDir::cleanPath(parent + dirName);
    QDir().mkpath(target);
    if (QFileInfo(target).isDir()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Dir created"));
        return 0;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Dir not created"));
    return 1;
}

// A path without a slash is returned whole; one that ends in a slash gives an empty string.
QString CGlobal::lastPathComponent(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

bool CGlobal::isInsideAgentOwnFolder(const QString &path, QString *folder)
{
    for (const QString &own : AGENT_OWN_FOLDERS) {
        // The added slash keeps a sibling out: /a/bc is not inside /a/b. The comparison is on text
        // alone, with no links or ".." resolved, and *folder is written only on a match.
        if (path == own || path.startsWith(own + QLatin1Char('/'))) {
            if (folder)
                *folder = own;
            return true;
        }
    }
    return false;
}

// Returns 0 only when the whole file was read; the caller then owns *buffer and releases it with
// std::free(). The data ends in a NUL that length does not count. On failure *buffer is left as it
// was, though length may have changed after a short read.
int CGlobal::readFileToBuffer(const QString &path, char **buffer, int &length)
{
    FILE *file = std::fopen(path.toLatin1().constData(), "rb");
    if (!file) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not open the file %1").arg(path));
        return 1;
    }
    int result = 1;
    char *data = nullptr;
    // ftell() gives -1 on error, so the test for less than 1 catches that as well as an empty
    // file, which is a failure here. The upper limit keeps the size plus the final NUL within an
    // int.
    long size = 0;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed during fseek to the end of the file"));
    } else if ((size = std::ftell(file)) < 1 || size > 0x7ffffffeL) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed during ftell while determining the length of the file"));
    } else if (!(data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1)))) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Error in allocating memory"));
    } else if (std::fseek(file, 0, SEEK_SET) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed during fseek to the start of the file"));
    } else {
        const size_t got = std::fread(data, 1, static_cast<size_t>(size), file);
        length = static_cast<int>(got);
        data[got] = '\0';
        if (got < static_cast<size_t>(size)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Length of the file read is : %1").arg(got));
        } else {
            *buffer = data;
            // Ownership has passed to the caller, so the shared free() below must find a null
            // pointer.
            data = nullptr;
            result = 0;
        }
    }
    std::free(data);
    std::fclose(file);
    return result;
}

// grep works line by line, so both constants must stand in one line of the listing, in this order.
QString CGlobal::controllerPciPattern()
{
    return CONTROLLER_PCI_VENDOR_ID + QStringLiteral(".*[1-3][9|2|3][3|f|0][f|0-9].*")
           + CONTROLLER_PCI_SUBSYSTEM_VENDOR_ID + QStringLiteral(".*[027f|00e4]");
}

void CGlobal::probeControllerPciDevice()
{
    s_supportedPlatform = false;
    // "lspci -p" is the compact numeric listing of the hypervisor's lspci; the
    // Linux lspci wants a file after -p and gives the same ids with -mn.
    const QString command = QStringLiteral("{ lspci -p 2>/dev/null; lspci -mn 2>/dev/null; } | grep \"%1\" > /dev/null")
                                .arg(controllerPciPattern());
    // The status of a pipeline is that of its last command, grep: 0 means a line matched. An lspci
    // form that is missing or fails just adds no lines.
    if (runSystemCommand(command, false) == 0)
        s_supportedPlatform = true;
}

// productName is set even when the answer is false; version is written only on success.
bool CGlobal::isEsxi(QString &productName, QString &version)
{
    productName = QStringLiteral("VMware ESXi");
    // Read straight from the pipe: no shared scratch file.
    QByteArray out;
    // runProcess() is true for any child that finished in time, whatever its exit code, so the
    // text has to decide.
    if (!runProcess(QString(), QStringLiteral("vmware"), {QStringLiteral("-v")}, out, 300000))
        return false;
    const int nul = out.indexOf('\0');
    if (nul >= 0)
        out.truncate(nul);
    const QString text = QString::fromUtf8(out);
    if (text.isEmpty())
        return false;
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() > 2) {
        // "VMware ESXi 7.0.0 build-1" gives "7.0.0", the third word.
        version = parts.at(2);
        return true;
    }
    return false;
}

bool CGlobal::detectEsxi70()
{
    QString product, version;
    return isEsxi(product, version) && version == QLatin1String("7.0.0");
}

// Returns whether the output file could be read, not whether the command succeeded: its status is
// dropped. The redirection is appended to the text, so of "a; b" only the output of b reaches the
// file; group such commands first.
bool CGlobal::runCommandToFile(const QString &command, QByteArray &out, const QString &filePath, bool removeFile)
{
    // /dev/null must never be removed, since a process running as root would delete the device
    // node. Removing another file beforehand keeps old content from being taken for new output
    // when the command could not start.
    const bool removable = removeFile && filePath != QLatin1String("/dev/null");
    if (removable)
        QFile::remove(filePath);
    const QString line = command + QStringLiteral(" > %1").arg(shellQuote(filePath));
    const int ignored = std::system(line.toUtf8().constData());
    (void)ignored;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not open the file : ") + filePath);
        return false;
    }
    out = file.readAll();
    file.close();
    if (removable)
        QFile::remove(filePath);
    return true;
}

bool CGlobal::isAroVibInstalled()
{
    // Plain POSIX redirection: under dash "&>" would background the command and
    // the status would always read 0.
    return runSystemCommand(QStringLiteral("esxcli software vib get -n aro >/dev/null 2>&1"), true) == 0;
}

// Returns 0 on success; on 1 generation is untouched. The first pattern narrows the dmidecode text
// to one captured piece, and the second looks for the generation only inside it. The dot option
// lets the first pattern run across line ends.
int CGlobal::getServerGeneration(QString &generation)
{
    QByteArray out;
    if (!runProcess(QString(), QStringLiteral("dmidecode"), {QStringLiteral("-t"), QStringLiteral("1")}, out,
                    300000))
        return 1;
    const QString text = QString::fromUtf8(out);
    const QRegularExpression product(PRODUCT_NAME_PATTERN, QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch productMatch = product.match(text);
    if (!productMatch.hasMatch())
        return 1;
    const QRegularExpressionMatch genMatch = QRegularExpression(SERVER_GENERATION_PATTERN).match(productMatch.captured(1));
    if (!genMatch.hasMatch())
        return 1;
    generation = genMatch.captured(1);
    return 0;
}

// Success needs exactly one match, so "a.vmexe" next to "b.VMEXE" fails just as an empty directory
// does. Matching is case-sensitive, so a mixed form like "a.Vmexe" is not counted. fileName gets
// the bare name, without the directory.
int CGlobal::findSingleVmexeFile(const QString &directory, QString &fileName)
{
    const QStringList found = QDir(directory).entryList({QStringLiteral("*.vmexe"), QStringLiteral("*.VMEXE")},
                                                        QDir::Files | QDir::CaseSensitive, QDir::Name);
    if (found.size() == 1) {
        fileName = found.first();
        return 0;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("One vmexe file is expected in path %1, but %2 number vmexe files found")
                           .arg(directory)
                           .arg(found.size()));
    return 1;
}

bool CGlobal::isAnotherInstanceRunning(int kind)
{
    (void)kind;
    return false;
}

// Removes the first opening and the last closing marker wherever they stand, then trims: with "["
// and "]", "[[1]]" becomes "[1]" and "a[b]c" becomes "abc". A missing marker is no error; the
// result only tells whether any text is left.
bool CGlobal::stripEnclosing(QString &text, const QString &opening, const QString &closing)
{
    const int open = text.indexOf(opening);
    const int close = text.lastIndexOf(closing);
    // Remove the later one first so the earlier position still holds.
    if (open > close) {
        text.remove(open, opening.size());
        if (close >= 0)
            text.remove(close, closing.size());
    } else {
        if (close >= 0)
            text.remove(close, closing.size());
        if (open >= 0)
            text.remove(open, opening.size());
    }
    text = text.trimmed();
    return !text.isEmpty();
}

QString CGlobal::strippedEnclosing(const QString &text, const QString &opening, const QString &closing)
{
    QString copy = text;
    stripEnclosing(copy, opening, closing);
    return copy;
}

void CGlobal::postApplicationEvent()
{
    // postEvent() takes ownership of the event, which must therefore come from new, and returns
    // before it is handled. Without an application object nothing is posted.
    if (QCoreApplication *app = QCoreApplication::instance())
        QCoreApplication::postEvent(app, new QEvent(static_cast<QEvent::Type>(192)));
}

void CGlobal::logHexDump(const unsigned char *bytes, int length)
{
    QString line;
    // A null pointer logs an empty line. Values are not padded: the bytes 0x0a and 0xff appear as
    // "a ff ".
    for (int i = 0; bytes && i < length; ++i)
        line += QString::number(bytes[i], 16) + QLatin1Char(' ');
    VEK_LOG(LOG_INFO, line);
}
