// File and directory operations.
#include "cglobal.h"
#include "logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QTime>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CGlobal::StageTimer CGlobal::s_stageTimer;
bool CGlobal::s_componentBundleAllowed = true;
int CGlobal::s_copyRetryDelayMs = 2000;

namespace {

const qint64 kMsPerDay = 86400000;
const int kRukDebrandedVersion = 77; // RUKDebrandedVersion
const int kRukPreviousVersion = 78;  // RUKPreviousVersion
const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");

// Plain and linked files, no hidden or special entries, sorted by name
// without regard to case; filters match whole names without regard to case.
QStringList listFiles(const QString &dir, const QStringList &filters = QStringList())
{
    return QDir(dir).entryList(filters, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

QStringList listSubdirectories(const QString &dir)
{
    return QDir(dir).entryList(QStringList(), QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

bool isLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool wildcardMatch(const QString &pattern, const QString &name)
{
    const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern),
                                QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies one file's bytes into a new destination (which must not exist) and
// gives it the source's permission bits. A failed copy leaves no partial file.
bool copyFileContent(const QString &source, const QString &destination, bool makeExecutable)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(in);
        return false;
    }
    const QByteArray dst = QFile::encodeName(destination);
    const int out = ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    bool kernelCopy = S_ISREG(st.st_mode);
    while (kernelCopy) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
            kernelCopy = false; // not offered here: copy through a buffer from where it stopped
            break;
        }
        ok = false;
        break;
    }
    if (ok && !kernelCopy) {
        static thread_local QByteArray buffer(1 << 20, '\0');
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), static_cast<size_t>(buffer.size()));
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            if (!writeAll(out, buffer.constData(), static_cast<size_t>(n))) {
                ok = false;
                break;
            }
        }
    }
    mode_t mode = st.st_mode & 0777;
    if (makeExecutable)
        mode |= S_IXUSR;
    if (ok && ::fchmod(out, mode) != 0)
        ok = false;
    if (::close(out) != 0)
        ok = false;
    ::close(in);
    if (!ok)
        ::unlink(dst.constData());
    return ok;
}

// The tree walks keep the chain of directories they are in, so that a link back
// to an ancestor does not recurse for ever.
bool enterDirectory(const QString &dir, QStringList &chain)
{
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    if (canonical.isEmpty() || chain.contains(canonical))
        return false;
    chain.append(canonical);
    return true;
}

// A timed copy looks at the stage clock after every tenth file and every tenth
// directory; true once the stage has run past `timeoutMs`.
bool stageTimedOut(int &count, int timeoutMs)
{
    if (timeoutMs <= 0 || ++count % 10 != 0)
        return false;
    const qint64 elapsed = CGlobal::s_stageTimer.elapsed();
    VEK_LOG(LOG_INFO, QStringLiteral("Count  =%1 Time elapsed = %2, TimeOut = %3").arg(10).arg(elapsed).arg(timeoutMs));
    return elapsed > timeoutMs;
}

bool copyTree(const QString &source, const QString &destination, const QStringList &nameFilters, bool recursive,
              bool makeExecutable, bool move, const QStringList &exclusions, int timeoutMs, QStringList &chain)
{
    if (!QFileInfo(source).isDir())
        return false;
    if (!QFileInfo(destination).isDir() && !QDir().mkdir(destination))
        return false;
    if (!enterDirectory(source, chain)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Directory %1 links back into the tree. Not copying it").arg(source));
        return true;
    }
    struct ChainGuard
    {
        QStringList &chain;
        ~ChainGuard() { chain.removeLast(); }
    } guard{chain};

    const QStringList files = listFiles(source, nameFilters);
    if (files.isEmpty() && !recursive)
        return true;

    int count = 0;
    for (const QString &name : files) {
        bool fileResult = false;
        if (!exclusions.isEmpty() && exclusions.contains(name, Qt::CaseInsensitive)) {
            VEK_LOG(LOG_INFO, QStringLiteral("File %1 present in exclusion List. Not copying it").arg(name));
            fileResult = true;
        } else {
            const QString from = source + QLatin1Char('/') + name;
            const QString to = destination + QLatin1Char('/') + name;
            VEK_LOG(LOG_INFO, QStringLiteral("copying file: %1").arg(from));
            for (int attempt = 0; attempt < 3 && !fileResult; ++attempt) {
                if (copyFileContent(from, to, makeExecutable)) {
                    fileResult = true;
                    VEK_LOG(LOG_INFO, QStringLiteral("file succesfully copied"));
                    if (move)
                        QFile::remove(from);
                } else {
                    VEK_LOG(LOG_INFO, QStringLiteral("File : %1 copy failed. Retrying the operation").arg(from));
                }
            }
        }
        if (stageTimedOut(count, timeoutMs))
            return fileResult;
        if (!fileResult)
            return false;
    }
    if (!recursive)
        return true;

    int dirCount = 0;
    for (const QString &name : listSubdirectories(source)) {
        const bool dirResult = copyTree(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name,
                                        nameFilters, true, makeExecutable, move, QStringList(), 0, chain);
        if (stageTimedOut(dirCount, timeoutMs))
            return dirResult;
        if (!dirResult)
            return false;
    }
    return true;
}

void sizeTree(const QString &directory, const QStringList &nameFilters, qint64 &total, QStringList &chain)
{
    if (!QFileInfo(directory).isDir() || !enterDirectory(directory, chain))
        return;
    const QFileInfoList entries = QDir(directory).entryInfoList(nameFilters, QDir::AllEntries, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries)
        total += entry.size();
    for (const QString &name : listSubdirectories(directory))
        sizeTree(directory + QLatin1Char('/') + name, nameFilters, total, chain);
    chain.removeLast();
}

} // namespace

// ---- stage timer ----

qint64 CGlobal::StageTimer::nowMsOfDay()
{
    return QTime::currentTime().msecsSinceStartOfDay();
}

void CGlobal::StageTimer::startMsAgo(qint64 ms)
{
    m_startMsOfDay = ((nowMsOfDay() - ms) % kMsPerDay + kMsPerDay) % kMsPerDay;
}

qint64 CGlobal::StageTimer::elapsed() const
{
    if (!isStarted())
        return 0;
    qint64 d = nowMsOfDay() - m_startMsOfDay;
    if (d < 0)
        d += kMsPerDay;
    return d;
}

// ---- trees ----

bool CGlobal::removeDirectory(const QString &directory)
{
    if (!QFileInfo(directory).isDir())
        return false;
    for (const QString &name : listFiles(directory)) {
        if (!QFile::remove(directory + QLatin1Char('/') + name))
            return false;
    }
    for (const QString &name : listSubdirectories(directory)) {
        const QString path = directory + QLatin1Char('/') + name;
        if (isLink(path)) {
            // The link goes, the tree it points to stays untouched.
            if (!QFile::remove(path))
                return false;
        } else if (!removeDirectory(path)) {
            return false;
        }
    }
    if (!listFiles(directory).isEmpty())
        return false;
    return QDir().rmdir(directory);
}

bool CGlobal::removeRukTempDirectories(bool systemTemp)
{
    QString temp;
    if (systemTemp)
        getSystemTempPath(temp);
    else
        getTempDirectory(temp);
    const QStringList entries = QDir(temp).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        if (name.compare(QLatin1String("KIVRUK"), Qt::CaseInsensitive) != 0)
            continue;
        const QString path = temp + QLatin1Char('/') + name;
        // Anyone may create this name in the shared temporary directory: a link
        // planted there is removed itself, never followed.
        if (isLink(path) || !QFileInfo(path).isDir())
            return QFile::remove(path);
        return removeDirectory(path);
    }
    return true;
}

int CGlobal::readRUKVersion(const QString &stagingDirectory, QStringList &versions)
{
    const QStringList names = listFiles(stagingDirectory, {QStringLiteral("*ruk???_b*.txt")});
    VEK_LOG(LOG_INFO, QStringLiteral("Staging directory: %1 and fileList is [%2]")
                          .arg(stagingDirectory, names.join(QLatin1String("||"))));
    VEK_LOG(LOG_INFO, QStringLiteral("Number of build files available are: %1 ").arg(names.size()));
    QStringList found;
    for (const QString &name : names) {
        if (!name.contains(QLatin1Char('_'))) {
            VEK_LOG(LOG_ERROR, QStringLiteral("The RUK build filename is not correctly formatted at stagingDirectory=[%1].")
                                   .arg(stagingDirectory));
            continue;
        }
        const QStringList parts = name.section(QLatin1Char('_'), 0, 0).split(QLatin1String("ruk"), Qt::KeepEmptyParts);
        if (parts.size() >= 2)
            found.append(parts.at(1));
    }
    versions = found;
    int result = kRukPreviousVersion;
    for (const QString &version : found) {
        VEK_LOG(LOG_INFO, QStringLiteral("Version value is: %1 ").arg(version));
        if (version.toInt() > 799) {
            result = kRukDebrandedVersion;
            break;
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("RetCode from readRUKVersion is: %1 ").arg(result));
    return result;
}

bool CGlobal::recreateDirectory(const QString &directory)
{
    if (!QFileInfo(directory).isDir())
        return false;
    VEK_LOG(LOG_INFO, QStringLiteral("Directory: %1 exists. Deleting it.").arg(directory));
    bool result = true;
    if (!QDir(directory).removeRecursively()) {
        for (const QString &name : listFiles(directory)) {
            if (!QFile::remove(directory + QLatin1Char('/') + name)) {
                result = false;
                break;
            }
        }
        if (result) {
            for (const QString &name : listSubdirectories(directory)) {
                if (!removeDirectory(directory + QLatin1Char('/') + name)) {
                    result = false;
                    break;
                }
            }
        }
    }
    if (!QFileInfo::exists(directory)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Directory: %1 does not exists. Recreating it.").arg(directory));
        QDir logDir = s_logDir;
        if (!makePath(logDir, directory))
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to create Directory path: %1 .").arg(directory));
    }
    return result;
}

bool CGlobal::copyDirectory(const QString &source, const QString &destination, const QStringList &nameFilters,
                            bool recursive, bool makeExecutable, bool move, const QStringList &exclusions,
                            int timeoutMs)
{
    QStringList chain;
    return copyTree(source, destination, nameFilters, recursive, makeExecutable, move, exclusions, timeoutMs, chain);
}

void CGlobal::directorySize(const QString &directory, const QStringList &nameFilters, qint64 &total)
{
    QStringList chain;
    sizeTree(directory, nameFilters, total, chain);
}

// ---- credentials in URIs ----

void CGlobal::maskUri(QString &text)
{
    const QRegularExpression credentials(URI_WITH_CREDENTIALS_PATTERN);
    const QRegularExpressionMatch match = credentials.match(text);
    if (!match.hasMatch())
        return;
    const QString prefix = text.contains(QLatin1String("http")) && !text.contains(QLatin1String("https"))
                               ? QStringLiteral("http://")
                               : QStringLiteral("https://");
    // The user information runs from "://" to the last "@" before the path, so
    // an "@" inside the password stays hidden and one inside the path does not
    // swallow the host.
    const int schemeEnd = text.indexOf(QLatin1String("://"), match.capturedStart());
    const int authorityStart = schemeEnd + 3;
    int pathStart = text.indexOf(QLatin1Char('/'), authorityStart);
    if (pathStart < 0)
        pathStart = text.size();
    const QString authority = text.mid(authorityStart, pathStart - authorityStart);
    int userInfoEnd = -1;
    const int lastAt = authority.lastIndexOf(QLatin1Char('@'));
    if (lastAt >= 0) {
        userInfoEnd = authorityStart + lastAt;
    } else {
        // No "@" before the first "/": either no user information at all (a
        // host with a port), or a password holding "/". Only the second needs
        // the mask, and then up to the last "@", so that nothing of it shows.
        const int colon = authority.indexOf(QLatin1Char(':'));
        const QString port = colon >= 0 ? authority.mid(colon + 1) : QString();
        static const QRegularExpression digits(QStringLiteral("^[0-9]*$"));
        if (colon < 0 || digits.match(port).hasMatch())
            return;
        userInfoEnd = text.lastIndexOf(QLatin1Char('@'));
        if (userInfoEnd < authorityStart)
            return;
    }
    text = prefix + MASKED_TEXT + text.mid(userInfoEnd + 1);
    VEK_LOG(LOG_INFO, QStringLiteral("the masked uri is : %1").arg(text));
}

QString CGlobal::maskedUri(const QString &text)
{
    QString copy = text;
    maskUri(copy);
    return copy;
}

// ---- single files ----

bool CGlobal::copyFileWithRetry(const QString &source, const QString &destination, bool overwrite)
{
    if (!QFileInfo::exists(source))
        return false;
    if (overwrite)
        QFile::remove(destination);
    for (int attempt = 1;; ++attempt) {
        if (copyFileContent(source, destination, false))
            return true;
        if (attempt == 3)
            return false;
        QThread::msleep(static_cast<unsigned long>(qMax(0, s_copyRetryDelayMs)));
    }
}

bool CGlobal::removeFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    if (!QFileInfo::exists(path) && !isLink(path))
        return true;
    return QFile::remove(path);
}

bool CGlobal::writeTextFile(const QString &text, const QString &path, bool ownerOnly)
{
    QString content = text;
    const int nul = content.indexOf(QChar(0));
    if (nul >= 0)
        content.truncate(nul);
    const QByteArray bytes = content.toUtf8();

    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        // Devices and pipes cannot be replaced; write into them.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        return file.write(bytes) == bytes.size();
    }
    // Replaced as a whole: a reader sees the old or the new content, never half.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

bool CGlobal::readTextFile(QString &text, const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    QString content = QString::fromUtf8(file.readAll());
    content.remove(QLatin1Char('\r'));
    text = content;
    return true;
}

int CGlobal::readFileLines(const QString &path, QStringList &lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to open file [%1] in read only mode").arg(path));
        return 1;
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).remove(QLatin1Char('\r')).simplified();
        if (!line.isEmpty())
            lines.append(line);
    }
    file.close();
    if (!lines.isEmpty())
        return 0;
    VEK_LOG(LOG_INFO, QStringLiteral("Failed to read file [%1] or file is empty").arg(path));
    return 1;
}

// ---- pid file of the hypervisor daemon ----

bool CGlobal::writeLinuxServicePidToFile()
{
    VEK_LOG(LOG_INFO, QStringLiteral("KivTools: writeLinuxServicePidToFile\n"));
    QSaveFile file(kPidFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid()));
    if (file.write(pid) != pid.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

bool CGlobal::readLinuxServicePidFromFile(int &pid)
{
    QFile file(kPidFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    pid = QString::fromUtf8(file.readLine()).trimmed().toInt();
    file.close();
    return true;
}

void CGlobal::deleteLinuxServicePidFile()
{
    VEK_LOG(LOG_INFO, QStringLiteral("KivTools: deleteLinuxServicePidFile\n"));
    QFile::remove(kPidFile);
}

// ---- component of an extracted bundle ----

int CGlobal::selectComponentFile(const QString &directory, QString &fileName, int esxiSelection)
{
    QString product;
    QString version;
    isEsxi(product, version);
    const double esxiVersion = version.left(3).toDouble();

    QStringList entries = listFiles(directory, {QStringLiteral("*.zip"), QStringLiteral("*.vmexe64"),
                                                QStringLiteral("*.vmexe")});
    entries.removeAll(QStringLiteral("metadata.zip"));
    int zipCount = 0;
    for (const QString &name : entries) {
        if (name.contains(QLatin1String(".zip"), Qt::CaseInsensitive))
            ++zipCount;
    }
    auto firstMatching = [&entries](const QString &pattern) {
        for (const QString &name : entries) {
            if (wildcardMatch(pattern, name))
                return name;
        }
        return QString();
    };

    QString choice;
    if (esxiSelection != 1) {
        if (zipCount == 1)
            choice = firstMatching(QStringLiteral("*.zip"));
    } else {
        bool zipSetAside = false;
        if (zipCount == 1) {
            const QString bundle = firstMatching(QStringLiteral("*VMw.zip"));
            if (!bundle.isEmpty()) {
                if (s_componentBundleAllowed)
                    choice = bundle;
                else
                    zipSetAside = true;
            }
        }
        if (choice.isEmpty())
            choice = firstMatching(static_cast<int>(esxiVersion) < 7 ? QStringLiteral("*.vmexe")
                                                                     : QStringLiteral("*.vmexe64"));
        if (choice.isEmpty() && zipCount == 1 && !zipSetAside)
            choice = firstMatching(QStringLiteral("*.zip"));
    }
    if (!choice.isEmpty()) {
        fileName = choice;
        return 0;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("No Firmware or Software component found"));
    return 1;
}
