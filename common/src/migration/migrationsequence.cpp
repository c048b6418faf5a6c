/*
 * Brings the controller-details record of an older installation to the current version, from
 * either an SQLite database or a JSON record file. migrateOldDatabase() works on the fixed record
 * directory, while migrate() searches the version directories next to the program's own directory
 * and removes them once the record is in place. Both hold the record's lock for the whole run and
 * set m_version and m_baseDirectory before calling the helpers that use them. They give 0 when
 * finished or when there is nothing to do, and 1 when an old database cannot be read; migrate()
 * also gives 1 when no record got into place.
 */
#include "migrationsequence.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include "global/cglobal.h"
#include "global/logger.h"
#include "hintent/dbconnectionpool.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kVersionText = "3.0.0.";
const char *const kRecordClass = "CVEKAroDetails";
const char *const kVersionMember = "vekversionDB";
const char *const kSelectMember = "aroname";
const char *const kSelectValue = "localaro";
const char *const kRecordDirectory = "/opt/vek/vital/";
const char *const kOldDatabase = "/opt/vek/vital/vek.pdb";
const char *const kOldDatabaseName = "vek.pdb";
const char *const kVersionFileName = "vekversion.txt";
const char *const kDefaultLogDirectory = "/opt/vek/tmp";

QString recordFileName()
{
    return QString::fromLatin1(kRecordClass) + QStringLiteral(".json");
}

// The controller-details record's lock, the one the credential store holds
// for its read-change-save ("CVEKAroDetails.json.lock" beside the record): a
// migration that reads, stamps and saves the record while the other process
// stores credentials must not save the copy it read before them. Opened
// without following links, not inherited by children.
class ControllerDetailsLock
{
public:
    // Waits until another holder lets go, so construction can block. If the file cannot be opened,
    // m_fd stays -1 and the destructor has nothing to undo.
    ControllerDetailsLock()
    {
        const QByteArray path =
            QFile::encodeName(QString::fromLatin1(kRecordDirectory) + recordFileName() + QStringLiteral(".lock"));
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat info;
        // Something other than a regular file under this name is refused. errno is set by hand
        // because a successful fstat() leaves no error of its own and close() may change it, while
        // the ENOENT test below depends on it.
        if (m_fd >= 0 && (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(m_fd);
            m_fd = -1;
            errno = EINVAL;
        }
        if (m_fd < 0) {
            // Without the record directory there is no record to guard.
            if (errno != ENOENT)
                VEK_LOG(LOG_ERROR, QStringLiteral("Could not open the lock file %1").arg(QFile::decodeName(path)));
            return;
        }
        // A signal can interrupt the wait, and then flock() is called again.
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // The lock file itself stays on disk. Deleting it would let one process lock the removed file
    // while another locks a newly created one.
    ~ControllerDetailsLock()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    // A copy would unlock and close the same descriptor a second time.
    ControllerDetailsLock(const ControllerDetailsLock &) = delete;
    ControllerDetailsLock &operator=(const ControllerDetailsLock &) = delete;

private:
    int m_fd = -1;
};

// Reads a dotted or underscored version piece; anything that is not a number counts 0.
int versionPiece(const QStringList &pieces, int index)
{
    // A missing piece counts as 0, so "2.7" compares like "2.7.0".
    if (index >= pieces.size())
        return 0;
    bool ok = false;
    int value = pieces.at(index).toInt(&ok, 10);
    return ok ? value : 0;
}

// Makes Qt's local 8-bit conversions use UTF-8 whatever locale the process was started in. Both
// migrations call it before they touch any file.
void useUtf8Locale()
{
    if (QTextCodec *codec = QTextCodec::codecForName("UTF-8"))
        QTextCodec::setCodecForLocale(codec);
}

QString logDirectory()
{
    QString path = CGlobal::s_logDir.path();
    // A default-constructed QDir has the path ".", which here means that no log directory was set.
    if (path.isEmpty() || path == QLatin1String("."))
        return QString::fromLatin1(kDefaultLogDirectory);
    return CGlobal::s_logDir.absolutePath();
}

} // namespace

CMigrationSequence::CMigrationSequence()
{
    // The type ids below are read after registration, since a meta type has no id until it is
    // registered.
    CHIntent::registerMetaTypes();
    m_typeHSharedPtr = CHIntent::hSharedPtrTypeId();
    m_typeHIntentList = CHIntent::hIntentListTypeId();
    m_typeIntList = CHIntent::intListTypeId();
    m_typeDoubleList = CHIntent::doubleListTypeId();
    m_typeBoolList = CHIntent::boolListTypeId();
}

CMigrationSequence::~CMigrationSequence() = default;

// Qt knows the application directory only once an application object exists. Without one, the
// target of the process's own executable link is used: /a/bin/prog gives /a/bin.
QString CMigrationSequence::executableDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

// Gives null when the class is not registered. Callers pass the result straight to
// saveControllerDetails(), which answers false for null.
HSharedPtr CMigrationSequence::defaultControllerDetails() const
{
    // The record class is registered by the service library; without it
    // there are no defaults to write.
    CHIntent *record = CHIntent::createInstance(QString::fromLatin1(kRecordClass), false);
    if (!record) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Record class %1 is not registered").arg(QLatin1String(kRecordClass)));
        return HSharedPtr();
    }
    return HSharedPtr(record);
}

// Writes the record file and tells whether that worked. The callers hold the
// ControllerDetailsLock, as the load and the save here are separate steps.
bool CMigrationSequence::saveControllerDetails(const HSharedPtr &record)
{
    if (!record)
        return false;
    // A damaged record file may still hold the only copy of the log-in
    // details: it is kept aside before anything replaces it.
    bool hadText = false;
    // No record but some text means a file that does not load. A missing or empty file leaves
    // hadText false and is simply written. If the damaged file cannot be kept aside, nothing is
    // saved over it.
    if (!CHIntent::loadFromJsonFile(QString::fromLatin1(kRecordClass), &hadText) && hadText) {
        if (!CHIntent::keepJsonFileAside(QString::fromLatin1(kRecordClass)))
            return false;
        VEK_LOG(LOG_ERROR, QStringLiteral("The record file %1 is damaged; kept it as %2")
                               .arg(CHIntent::jsonFilePath(QString::fromLatin1(kRecordClass)),
                                    CHIntent::corruptJsonFilePath(QString::fromLatin1(kRecordClass))));
    }
    bool ok = false;
    CHIntent::saveToJsonFile(record, QString::fromLatin1(kRecordClass), &ok);
    return ok;
}

// Needs the connection pool to be initialised with the old database. Keeping Absent and Unreadable
// apart matters to the callers: defaults may be written for the first but not for the second.
CMigrationSequence::OldRow CMigrationSequence::readOldRow(HSharedPtr *row) const
{
    bool ok = false;
    *row = CHIntent::findFirstBy(QString::fromLatin1(kRecordClass), &ok, QString::fromLatin1(kSelectMember),
                                 QString::fromLatin1(kSelectValue));
    if (*row)
        return OldRow::Found;
    // The search itself worked and matched no row.
    if (ok)
        return OldRow::Absent;
    // The finder also fails on a database without the table, which simply
    // holds no record; anything else (a damaged file, an unreadable table)
    // is a failed read.
    bool ran = false;
    const bool hasTable = CHIntent::rowExists(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '%1'").arg(QLatin1String(kRecordClass)),
        &ran);
    // Absent needs proof: the query on sqlite_master ran and found no such table. If the table
    // exists although the finder failed, or if this query failed as well, the database counts as
    // Unreadable.
    return ran && !hasTable ? OldRow::Absent : OldRow::Unreadable;
}

void CMigrationSequence::logUnreadable(const QString &database) const
{
    VEK_LOG(LOG_ERROR, QStringLiteral("Could not read the older database %1; it is kept and nothing is migrated")
                           .arg(database));
}

int CMigrationSequence::migrateOldDatabase()
{
    useUtf8Locale();
    // A fresh installation has no record folder yet: the database and the
    // record file below need it, and the lock beside the record too.
    CGlobal::ensureAgentDirectory(QString::fromLatin1(kRecordDirectory));
    const ControllerDetailsLock lock;
    m_version = QString::fromLatin1(kVersionText);
    m_baseDirectory = QDir(QString::fromLatin1(kRecordDirectory));
    CHIntent::removeLeftoverJsonTemporaries();
    // Asked before anything below initialises a database, so the answer describes what an earlier
    // installation left behind.
    const bool oldDatabaseExists = QFileInfo::exists(QString::fromLatin1(kOldDatabase));

    bool ok = false;
    HSharedPtr record = CHIntent::loadFromJsonFile(QString::fromLatin1(kRecordClass), &ok);
    // A record that loads takes precedence over the old database, which is then not even opened;
    // the record just gets the new version.
    if (record) {
        record->setString(QString::fromLatin1(kVersionMember), m_version);
        saveControllerDetails(record);
        return 0;
    }

    VEK_LOG(LOG_INFO, QStringLiteral("The JSON file is empty"));

    if (oldDatabaseExists) {
        CDBConnectionPool::instance().init(QString::fromLatin1(kOldDatabase));
        HSharedPtr row;
        // Leaves before any default is written, so defaults cannot take the place of a log-in that
        // may still be in the old file. The pool is cleared on this way out as on the normal one.
        if (readOldRow(&row) == OldRow::Unreadable) {
            logUnreadable(QString::fromLatin1(kOldDatabase));
            CDBConnectionPool::instance().clear();
            return 1;
        }
        // The row read from SQLite is written out as the JSON record, which completes the move
        // from one format to the other.
        if (row) {
            row->setString(QString::fromLatin1(kVersionMember), m_version);
            saveControllerDetails(row);
        } else {
            VEK_LOG(LOG_INFO, QStringLiteral("No entry in the DB..adding default values"));
            HSharedPtr again = CHIntent::loadFromJsonFile(QString::fromLatin1(kRecordClass), &ok);
            if (again) {
                VEK_LOG(LOG_INFO, QStringLiteral("VEK DB already initialised"));
            } else if (saveControllerDetails(defaultControllerDetails())) {
                VEK_LOG(LOG_INFO, QStringLiteral("updated the JSON file"));
            }
        }
        CDBConnectionPool::instance().clear();
        return 0;
    }

    VEK_LOG(LOG_INFO, QStringLiteral("No previous version of VEK DB detected to migrate"));
    CGlobal::initDatabase();
    VEK_LOG(LOG_INFO, QStringLiteral("No entry in the DB..adding default values"));
    stampVersionOrWriteDefaults(QStringLiteral("written to JSON file"));
    return 0;
}

// Needs m_version to be set and the lock to be held. An existing record keeps its other members; a
// damaged one is set aside by saveControllerDetails() before the defaults replace it. The given
// text is logged only after the defaults were saved.
void CMigrationSequence::stampVersionOrWriteDefaults(const QString &defaultsWritten)
{
    bool ok = false;
    HSharedPtr existing = CHIntent::loadFromJsonFile(QString::fromLatin1(kRecordClass), &ok);
    if (existing) {
        VEK_LOG(LOG_INFO, QStringLiteral("JSON file is already present, updating the version"));
        existing->setString(QString::fromLatin1(kVersionMember), m_version);
        saveControllerDetails(existing);
    } else if (saveControllerDetails(defaultControllerDetails())) {
        VEK_LOG(LOG_INFO, defaultsWritten);
    }
}

// The names are relative to m_baseDirectory. Each is removed with its contents, so the caller must
// first be sure that the record is in place.
void CMigrationSequence::removeCandidates(const QStringList &candidates) const
{
    for (const QString &name : candidates) {
        const QString path = m_baseDirectory.filePath(name);
        if (QFileInfo(path).isDir())
            CGlobal::removeDirectory(path);
    }
}

// Chooses one previous version directory, carries its record over by the route that fits its age,
// then removes all the candidate directories. Each early return leaves those directories as they
// are.
int CMigrationSequence::migrate()
{
    useUtf8Locale();
    const ControllerDetailsLock lock;
    m_version = QString::fromLatin1(kVersionText);
    // The parent of the program's directory, where the version directories lie side by side.
    m_baseDirectory = QDir(executableDirectory() + QStringLiteral("/../"));
    CHIntent::removeLeftoverJsonTemporaries();
    QString newVersionName = m_version;
    newVersionName.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString newVersionDirectory = m_baseDirectory.filePath(newVersionName);

    QStringList candidates = versionDirectoriesHolding(m_baseDirectory, QString::fromLatin1(kOldDatabaseName));
    // Directories with a JSON record are considered only when none holds an old database.
    if (candidates.isEmpty())
        candidates = versionDirectoriesHolding(m_baseDirectory, recordFileName());

    bool ok = false;
    if (candidates.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No previous version of VEK detected to migrate, migration is not needed."));
        // A readable record holds the stored log-in; only a record that does
        // not load is replaced by the defaults.
        stampVersionOrWriteDefaults(QStringLiteral("Created JSON file with default values."));
        return 0;
    }

    const QString previous = previousVersionDirectory(candidates);
    if (previous.isEmpty()) {
        // Only 0_0_0_0 directories: nothing to compare, so nothing is touched.
        VEK_LOG(LOG_INFO, QStringLiteral("No previous version of VEK detected to migrate, migration is not needed."));
        return 0;
    }
    const QString oldDatabase = m_baseDirectory.filePath(previous + QLatin1Char('/') + QLatin1String(kOldDatabaseName));
    QString previousVersion = previous;
    previousVersion.replace(QLatin1Char('_'), QLatin1Char('.'));
    const QString currentVersion = m_version;

    // The same or a later version among the directories ends the run with 0 and removes nothing.
    if (!isVersionNewer(currentVersion, previousVersion)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Migration not allowed from %1 to %2.").arg(previousVersion, currentVersion));
        return 0;
    }

    // The old directories are the only copy of the previous log-in until the
    // current record is in place; they go only once it is.
    bool recordInPlace = false;
    // From 2.7 on the record is already a JSON file and is copied; up to 2.6 it has to be read
    // from the old database.
    if (!isPreJsonVersion(previousVersion)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Version is greater than or equal to 270"));
        const QString source = m_baseDirectory.filePath(previous + QLatin1Char('/') + recordFileName());
        const QString destination = QDir(newVersionDirectory).filePath(recordFileName());
        VEK_LOG(LOG_INFO, QStringLiteral("Paths are %1 %2").arg(source, destination));
        const bool copied = CGlobal::copyFileWithRetry(source, destination, false);
        if (copied)
            VEK_LOG(LOG_INFO, QStringLiteral("File copied successfully"));
        bool saved = false;
        // Stamping is a separate step from copying: the record is loaded through CHIntent, given
        // the new version and saved again.
        HSharedPtr record = CHIntent::loadFromJsonFile(QString::fromLatin1(kRecordClass), &ok);
        if (record) {
            record->setString(QString::fromLatin1(kVersionMember), m_version);
            saved = saveControllerDetails(record);
        }
        // Either result is enough to let the old directories go; if both failed, the check below
        // keeps them.
        recordInPlace = copied || saved;
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("Migration will be done from %1 to %2").arg(previousVersion, currentVersion));
        CDBConnectionPool::instance().init(oldDatabase);
        CGlobal::createVersionDirectory();
        HSharedPtr row;
        // Returning here skips removeCandidates(), so the unreadable database stays on disk.
        if (readOldRow(&row) == OldRow::Unreadable) {
            logUnreadable(oldDatabase);
            CDBConnectionPool::instance().clear();
            return 1;
        }
        if (row) {
            if (row->setString(QString::fromLatin1(kVersionMember), m_version))
                VEK_LOG(LOG_INFO, QStringLiteral("Updated the version in the JSON file"));
            // Whether the version could be set affects the log alone; the saved file decides
            // whether the record is in place.
            recordInPlace = saveControllerDetails(row);
        } else {
            VEK_LOG(LOG_INFO, QStringLiteral("No entry in the DB..adding default values"));
            HSharedPtr existing = CHIntent::loadFromJsonFile(QString::fromLatin1(kRecordClass), &ok);
            if (existing) {
                VEK_LOG(LOG_INFO, QStringLiteral("VEK DB already initialised"));
                // A current record that loads is left unchanged and counts as in place.
                recordInPlace = true;
            } else if (saveControllerDetails(defaultControllerDetails())) {
                VEK_LOG(LOG_INFO, QStringLiteral("updated the JSON file"));
                recordInPlace = true;
            }
        }
        CDBConnectionPool::instance().clear();
    }

    if (!recordInPlace) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The record could not be migrated; the previous version directories are kept"));
        return 1;
    }
    removeCandidates(candidates);
    return 0;
}

// Gives bare directory names, not paths. They are sorted as text, which puts 10_0_0_0 before
// 2_0_0_0, so the order says nothing about which version is higher.
QStringList CMigrationSequence::versionDirectoriesHolding(const QDir &baseDirectory, const QString &fileName) const
{
    // Exactly four numbers must make up the whole name: 2_6_0_1 fits, while 2_6_0 and 2_6_0_1_old
    // do not.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]+_[0-9]+_[0-9]+_[0-9]+\\z"));
    QStringList kept;
    const QStringList names = baseDirectory.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        if (!pattern.match(name).hasMatch())
            continue;
        if (!QFileInfo::exists(baseDirectory.filePath(name + QLatin1Char('/') + fileName)))
            continue;
        VEK_LOG(LOG_INFO, QStringLiteral("Found a DB file in %1 directory.").arg(name));
        kept << name;
    }
    return kept;
}

QString CMigrationSequence::previousVersionDirectory(const QStringList &candidates) const
{
    QString text;
    CGlobal::readTextFile(text, QDir(logDirectory()).filePath(QString::fromLatin1(kVersionFileName)));
    if (!text.isEmpty()) {
        text.replace(QLatin1Char('.'), QLatin1Char('_'));
        if (candidates.contains(text))
            return text;
    }
    return highestVersionDirectory(candidates);
}

// Compares the pieces as numbers. The result is empty if there are no candidates or none is above
// 0_0_0_0.
QString CMigrationSequence::highestVersionDirectory(const QStringList &candidates) const
{
    // Starting from zeros means that a directory must exceed 0_0_0_0 to be chosen, which is how
    // migrate() can receive an empty name.
    int best[4] = {0, 0, 0, 0};
    QString result;
    int count = 0;
    for (const QString &entry : candidates) {
        ++count;
        const QString part = entry.section(QLatin1Char('/'), -1);
        VEK_LOG(LOG_INFO, QStringLiteral("%1. Version %2 exists.").arg(count).arg(part));
        const QStringList pieces = part.split(QLatin1Char('_'));
        int numbers[4];
        for (int i = 0; i < 4; ++i)
            numbers[i] = versionPiece(pieces, i);
        // The first piece that differs decides and ends the loop. Against a best of 2_9_5_1, the
        // entry 2_10_0_0 wins at the second piece because 10 is above 9; the later pieces no
        // longer count. An entry equal to the best changes nothing.
        for (int i = 0; i < 4; ++i) {
            if (numbers[i] == best[i])
                continue;
            if (numbers[i] > best[i]) {
                for (int j = 0; j < 4; ++j)
                    best[j] = numbers[j];
                result = entry;
            }
            break;
        }
    }
    return result;
}

bool CMigrationSequence::isVersionNewer(const QString &a, const QString &b) const
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        const int x = versionPiece(pa, i);
        const int y = versionPiece(pb, i);
        if (x != y)
            return x > y;
    }
    return false;
}

bool CMigrationSequence::isPreJsonVersion(const QString &version) const
{
    const QStringList pieces = version.split(QLatin1Char('.'));
    const int major = versionPiece(pieces, 0);
    const int minor = versionPiece(pieces, 1);
    VEK_LOG(LOG_INFO, QStringLiteral("major = %1 minor=%2").arg(major).arg(minor));
    // 1.9 and 2.6.4 give true, 2.7.0 and 3.0.0 give false. A major piece that is not a number
    // reads as 0 and therefore also gives true.
    return major <= 1 || (major == 2 && minor <= 6);
}
