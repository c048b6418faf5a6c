// After the older engine's inventory over the staging directory: every
// package, signature file and configuration folder that no applicable
// component's name begins is removed, so a component's companions stay
// together with it.
#include "staging/stagecomponents.h"

#include <QDir>
#include <QRegularExpression>

#include "global/cglobal.h"
#include "global/logger.h"
#include "staging/staginglayout.h"

namespace {

// A name pattern ("*", "?" and sets) matched ignoring case. A pattern that is
// a plain text followed by one "*" (as every keep pattern built from a file
// name is) is tested as a prefix.
class NamePattern
{
public:
    explicit NamePattern(const QString &pattern)
    {
        static const QRegularExpression special(QStringLiteral("[*?\\[]"));
        const QString head = pattern.chopped(pattern.endsWith(QLatin1Char('*')) ? 1 : 0);
        m_isPrefix = pattern.endsWith(QLatin1Char('*')) && !head.contains(special);
        if (m_isPrefix)
            m_prefix = head;
        else
            m_regex = QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                         QRegularExpression::CaseInsensitiveOption);
    }
    bool matches(const QString &name) const
    {
        return m_isPrefix ? name.startsWith(m_prefix, Qt::CaseInsensitive) : m_regex.match(name).hasMatch();
    }

private:
    QString m_prefix;
    QRegularExpression m_regex;
    bool m_isPrefix = false;
};

bool matchesAny(const QList<NamePattern> &patterns, const QString &name)
{
    for (const NamePattern &pattern : patterns)
        if (pattern.matches(name))
            return true;
    return false;
}

} // namespace

int CStageComponents::deleteInapplicableComponents(const QString &stagingDirectory,
                                                   const HIntentList &applicableComponents)
{
    // Every pattern is compiled once for the whole listing.
    QList<NamePattern> keep;
    for (const HSharedPtr &record : applicableComponents) {
        bool ok = false;
        const QString fileName = record ? record->getString(QStringLiteral("filename"), &ok) : QString();
        const int cut = fileName.endsWith(QLatin1String(StagingLayout::RaredSuffix), Qt::CaseInsensitive) ? 6 : 4;
        keep << NamePattern(fileName.left(qMax(0, fileName.size() - cut)) + QLatin1Char('*'));
    }
    const QList<NamePattern> candidates = {
        NamePattern(QStringLiteral("*.rpm")), NamePattern(QStringLiteral("*.rared")),
        NamePattern(QStringLiteral("*.compsig")), NamePattern(QStringLiteral("*_conf"))};

    const QStringList entries = QDir(stagingDirectory)
                                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                                               QDir::Name | QDir::IgnoreCase);
    int result = 0;
    for (const QString &name : entries) {
        if (!matchesAny(candidates, name) || matchesAny(keep, name))
            continue;
        const QString path = StagingLayout::entryPath(stagingDirectory, name);
        if (path.contains(QLatin1String(StagingLayout::ConfigFolderSuffix), Qt::CaseInsensitive)) {
            if (!CGlobal::removeDirectory(path)) {
                VEK_LOG(LOG_INFO, QStringLiteral("Unable to delete folder %1").arg(path));
                result = 1;
            }
        } else if (!CGlobal::removeFile(path)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to delete component %1").arg(path));
            result = 1;
        }
    }
    return result;
}
