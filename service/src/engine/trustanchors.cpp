/*
 * Turns the generated key table into MakerKey values and serves files embedded in the executable,
 * either as bytes or as a fresh copy on disk. Reads by builtinBytes register the resources first,
 * so callers need no set-up call. placeBuiltinFile clears the target entry before it looks the
 * name up through builtinBytes, and its result tells a missing resource from a file system
 * failure. The key list and the registration are each set up once, at first use.
 */
#include "trustanchors.h"

#include "global/cglobal.h"
#include "makerkeytable.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Outside any namespace, as the resource registration needs.
static void registerTrustResources()
{
    Q_INIT_RESOURCE(trustanchors);
}

namespace TrustAnchors {
namespace {

struct KeyRow
{
    const char *id;
    const char *release;
};
const KeyRow kKeyRows[] = {VEK_MAKER_KEY_ROWS};

} // namespace

QString MakerKey::installedPattern() const
{
    return QStringLiteral("gpg-pubkey-") + id + QStringLiteral("-[a-zA-Z0-9]{8}");
}

QString MakerKey::builtinFileName() const
{
    // Resource names are case-sensitive, so id "ab12cd34" has to become "AB12CD34.pub".
    return id.toUpper() + QStringLiteral(".pub");
}

QString MakerKey::installedName() const
{
    return QStringLiteral("gpg-pubkey-") + id + QLatin1Char('-') + release;
}

const QVector<MakerKey> &makerKeys()
{
    // Built at the first call in table order; the returned reference stays valid until static
    // destruction.
    static const QVector<MakerKey> keys = [] {
        QVector<MakerKey> list;
        for (const KeyRow &row : kKeyRows)
            list.append({QString::fromLatin1(row.id), QString::fromLatin1(row.release)});
        return list;
    }();
    return keys;
}

void ensureRegistered()
{
    static const bool registered = [] {
        registerTrustResources();
        return true;
    }();
    (void)registered;
}

QString resourcePath(const QString &name)
{
    return QStringLiteral(":/") + name;
}

bool builtinBytes(const QString &name, QByteArray &bytes)
{
    ensureRegistered();
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    QFile file(resourcePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return true;
}

PlaceResult placeBuiltinFile(const QString &directory, const QString &name)
{
    const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + name);
    bool replaced = false;
    struct stat st;
    if (::lstat(path.constData(), &st) == 0) {
        // lstat describes a link itself, so unlink removes the link and leaves its target. rmdir
        // takes only an empty directory; a filled one ends in Failed with its contents untouched.
        if (S_ISDIR(st.st_mode) ? ::rmdir(path.constData()) != 0 : ::unlink(path.constData()) != 0)
            return PlaceResult::Failed;
        replaced = true;
    }
    QByteArray bytes;
    if (!builtinBytes(name, bytes))
        return PlaceResult::NotCarried;
    // The caller names the check that fails; the log says why (a full disk, say).
    if (!CGlobal::writeNewFileBytes(QFile::decodeName(path), bytes, 0644))
        return PlaceResult::Failed;
    return replaced ? PlaceResult::Replaced : PlaceResult::Written;
}

} // namespace TrustAnchors
