/*
 * Puts a fuzz process into isolation and gives the targets their property checks: deep record
 * comparison and XML round trips. A broken property ends in fail(), which does not return, so code
 * after a check may rely on its condition. Comparison recurses from sameRecord through sameValue
 * and sameChild back to sameRecord, and each level adds its place to the one text that `why`
 * points to. The private root is built in a fixed order of mounts, then chroot, then chdir, and
 * any step that fails returns its error text at once.
 */
#include "fuzzsupport.h"

#include "hermetic.h"
#include "hintent/chintent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopedPointer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string err = vektest::enterHermeticNamespace();
    // Ends the process instead of going on, since a target run outside the namespace would create
    // and delete files at the host's own paths.
    if (!err.empty()) {
        std::fprintf(stderr, "cannot enter the private fuzz namespace: %s\n", err.c_str());
        std::exit(2);
    }
    return 0;
}

namespace vekfuzz {

void fail(const QString &what)
{
    std::fprintf(stderr, "fuzz property broken: %s\n", what.toLocal8Bit().constData());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

QString utf8Text(const uint8_t *data, size_t size)
{
    // The explicit length keeps NUL bytes inside the text instead of ending it at the first one.
    // `size` has to fit an int.
    return QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

bool writeBytes(const QString &path, const uint8_t *data, size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as a failure too; by then the former content is already gone, because
    // the open truncated it.
    return file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) == static_cast<qint64>(size);
}

namespace {

bool sameChild(const HSharedPtr &a, const HSharedPtr &b, const QString &where, QString *why, unsigned how)
{
    if (a.isNull() != b.isNull()) {
        *why = where + QStringLiteral(": one child is null");
        return false;
    }
    // Two null children are equal, and past the check above one null means both are.
    if (a.isNull() || sameRecord(*a, *b, why, how))
        return true;
    // The inner text already names its place, so putting the outer place in front builds a path
    // from the root down, such as "A.child > B.name: value differs".
    why->prepend(where + QStringLiteral(" > "));
    return false;
}

QString withoutSpace(QString text)
{
    // Removes white space everywhere, not only at the ends, so "a b" and "ab" count as the same
    // text.
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
}

bool isNumber(int type)
{
    return type == QMetaType::LongLong || type == QMetaType::Double;
}

bool isNumberList(int type)
{
    return type == CHIntent::intListTypeId() || type == CHIntent::doubleListTypeId();
}

DoubleList numbersOf(const QVariant &list)
{
    if (list.userType() == CHIntent::doubleListTypeId())
        return list.value<DoubleList>();
    // Widening rounds integers beyond 2^53: 9007199254740993 becomes 9007199254740992.0 and equals
    // a double of that value.
    DoubleList out;
    for (qint64 v : list.value<IntList>())
        out.append(static_cast<double>(v));
    return out;
}

bool isNullText(const QVariant &v)
{
    return v.userType() == QMetaType::QString && v.toString().compare(QLatin1String("null"), Qt::CaseInsensitive) == 0;
}

bool sameValue(const QVariant &a, const QVariant &b, const QString &where, QString *why, unsigned how)
{
    const bool ignoreSpace = how & IgnoreSpace;
    const int type = a.userType();
    // The JSON allowances come before the strict type check, which would refuse an integer against
    // a double. Two integers are compared as integers first, because as doubles 9007199254740993
    // and 9007199254740992 would look equal. Lists of one and the same type are left to the strict
    // rules, and a "null" text equals only another "null" text.
    if (how & JsonForm) {
        bool same = true;
        bool judged = true;
        if (type == QMetaType::LongLong && b.userType() == QMetaType::LongLong)
            same = a.toLongLong() == b.toLongLong();
        else if (isNumber(type) && isNumber(b.userType()))
            same = a.toDouble() == b.toDouble();
        else if (isNumberList(type) && isNumberList(b.userType()) && type != b.userType())
            same = numbersOf(a) == numbersOf(b);
        else if (isNullText(a) || isNullText(b))
            same = isNullText(a) && isNullText(b);
        else
            judged = false;
        // A pair that no JSON rule covers falls through to the strict comparison below.
        if (judged) {
            if (!same)
                *why = QStringLiteral("%1: number or null differs (%2 against %3)")
                           .arg(where, a.toString(), b.toString());
            return same;
        }
    }
    // From here on both values have the same type, so the branches test only the type of `a` and
    // unpack `b` the same way.
    if (type != b.userType()) {
        *why = QStringLiteral("%1: type %2 against %3").arg(where, CHIntent::typeTag(a), CHIntent::typeTag(b));
        return false;
    }
    if (type == CHIntent::hSharedPtrTypeId())
        return sameChild(a.value<HSharedPtr>(), b.value<HSharedPtr>(), where, why, how);
    if (type == CHIntent::hIntentListTypeId()) {
        const HIntentList la = a.value<HIntentList>();
        const HIntentList lb = b.value<HIntentList>();
        if (la.size() != lb.size()) {
            *why = QStringLiteral("%1: %2 children against %3").arg(where).arg(la.size()).arg(lb.size());
            return false;
        }
        // Children are matched by position, so the same children in another order differ. The
        // index goes into the place, as in "A.items[2]".
        for (int i = 0; i < la.size(); ++i) {
            if (!sameChild(la.at(i), lb.at(i), QStringLiteral("%1[%2]").arg(where).arg(i), why, how))
                return false;
        }
        return true;
    }
    // The list types are unpacked so that their elements are compared, whatever QVariant's own ==
    // does with a registered type.
    bool same = false;
    if (type == CHIntent::intListTypeId())
        same = a.value<IntList>() == b.value<IntList>();
    else if (type == CHIntent::doubleListTypeId())
        same = a.value<DoubleList>() == b.value<DoubleList>();
    else if (type == CHIntent::boolListTypeId())
        same = a.value<BoolList>() == b.value<BoolList>();
    else if (type == QMetaType::QString && ignoreSpace)
        same = withoutSpace(a.toString()) == withoutSpace(b.toString());
    else if (type == QMetaType::QStringList && ignoreSpace) {
        // Each entry is stripped on its own, so the list boundaries still count: ["a b"] equals
        // ["ab"], but ["a", "b"] does not.
        QStringList la = a.toStringList();
        QStringList lb = b.toStringList();
        for (QString &t : la)
            t = withoutSpace(t);
        for (QString &t : lb)
            t = withoutSpace(t);
        same = la == lb;
    } else
        same = a == b;
    if (!same)
        *why = QStringLiteral("%1: value differs").arg(where);
    return same;
}

} // namespace

namespace {

QStringList comparedNames(const CHIntent &record, unsigned how)
{
    QStringList names = record.memberNames();
    if (how & JsonForm) {
        // sameRecord filters both records this way, so a standard member that only one of them
        // has, or that differs in value, goes unnoticed in the JSON form.
        names.erase(std::remove_if(names.begin(), names.end(), &CHIntent::isStandardMember), names.end());
    }
    return names;
}

} // namespace

bool sameRecord(const CHIntent &a, const CHIntent &b, QString *why, unsigned how)
{
    if (a.className() != b.className()) {
        *why = QStringLiteral("class %1 against %2").arg(a.className(), b.className());
        return false;
    }
    QStringList names = comparedNames(a, how);
    QStringList other = comparedNames(b, how);
    // Sorting makes the order of members irrelevant. Once the lists are equal, `names` alone
    // serves to look up the values in both records.
    names.sort();
    other.sort();
    if (names != other) {
        *why = QStringLiteral("%1: members [%2] against [%3]")
                   .arg(a.className(), names.join(QLatin1Char(',')), other.join(QLatin1Char(',')));
        return false;
    }
    for (const QString &name : names) {
        if (!sameValue(a.memberValue(name), b.memberValue(name), a.className() + QLatin1Char('.') + name, why, how))
            return false;
    }
    return true;
}

namespace {

// The typed form writes a record without a class as CType="NULL" and reads
// that back as no record: such children are left out of the comparison.
void dropClasslessChildren(CHIntent &record)
{
    // Changes the record in place, which is why checkXmlRoundTrip passes a clone of what it read.
    for (const QString &name : record.memberNames()) {
        const QVariant value = record.memberValue(name);
        if (value.userType() == CHIntent::hSharedPtrTypeId()) {
            const HSharedPtr child = value.value<HSharedPtr>();
            if (child && child->className() == QLatin1String("NULL"))
                record.removeMember(name);
            else if (child)
                dropClasslessChildren(*child);
        } else if (value.userType() == CHIntent::hIntentListTypeId()) {
            // Null children are dropped along with the classless ones, so [A, NULL, B] becomes [A,
            // B] and the positions match those of the list read back.
            HIntentList kept;
            for (const HSharedPtr &child : value.value<HIntentList>()) {
                if (!child || child->className() == QLatin1String("NULL"))
                    continue;
                // The child is cloned before the recursion strips it, so the child in the source
                // list keeps its own members.
                HSharedPtr copy(child->clone());
                dropClasslessChildren(*copy);
                kept.append(copy);
            }
            record.removeMember(name);
            record.setHIntentList(name, kept, false);
        }
    }
}

} // namespace

void checkXmlRoundTrip(const QString &text, XmlReader read, XmlForm form)
{
    const bool plain = form != XmlForm::Typed;
    const HSharedPtr first = read(text);
    // Text the reader refuses is a valid outcome for fuzzed input, not a broken property.
    if (!first || (form == XmlForm::Typed && first->className() == QLatin1String("NULL")))
        return;
    const QString written = first->toXml(plain);
    const HSharedPtr second = read(written);
    check(!second.isNull(), QStringLiteral("the written form does not read back:\n") + written.left(2000));
    QString why;
    if (form == XmlForm::Typed) {
        // Only the typed form is held to the first read. The other forms are compared from the
        // second read to the third, so whatever the first write normalises is not counted as a
        // change.
        const QScopedPointer<CHIntent> expected(first->clone());
        dropClasslessChildren(*expected);
        check(sameRecord(*expected, *second, &why), QStringLiteral("a round changed the typed record: ") + why);
        return;
    }
    const QString again = second->toXml(plain);
    const HSharedPtr third = read(again);
    check(!third.isNull(), QStringLiteral("the second written form does not read back:\n") + again.left(2000));
    check(sameRecord(*second, *third, &why, form == XmlForm::Plain ? IgnoreSpace : Exact),
          QStringLiteral("a second round changed the record: ") + why);
}

namespace {

QString errnoText(const QString &what)
{
    // Reads errno, so it has to be called right after the system call that failed.
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

bool makeDirs(const QString &path)
{
    return QFileInfo(path).isDir() || QDir().mkpath(path);
}

// A read-only view of `source` at `target`; proc and dev keep the flags the
// kernel insists on for them.
QString bindReadOnly(const QString &source, const QString &target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (!makeDirs(target))
        return QStringLiteral("mkdir ") + target;
    // Two steps are needed, as a plain bind ignores the read-only flag and only a remount applies
    // it. The bind is not recursive, so file systems mounted below `source` do not appear in the
    // view.
    if (::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr) != 0)
        return errnoText(QStringLiteral("bind ") + source);
    // In a user namespace the kernel refuses a remount that would clear locked flags, so the
    // second try names them.
    if (::mount(nullptr, to.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0
        && ::mount(nullptr, to.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   nullptr) != 0)
        return errnoText(QStringLiteral("read-only ") + target);
    return QString();
}

// nftw() hands its callback no user pointer, so listTree passes the list through this global. Two
// walks must not run at the same time.
QStringList *g_listing = nullptr;
int listEntry(const char *path, const struct stat *, int, struct FTW *)
{
    g_listing->append(QFile::decodeName(path));
    return 0;
}

} // namespace

// Needs the right to mount and to chroot. After an error the mounts made so far stay in place, so
// the caller should give up rather than try again.
QString enterPrivateRoot(const QString &scratch, const QString &size)
{
    const QByteArray root = QFile::encodeName(scratch);
    if (!makeDirs(scratch))
        return QStringLiteral("mkdir ") + scratch;
    const QByteArray options = QStringLiteral("mode=0755,size=%1").arg(size).toLatin1();
    if (::mount("tmpfs", root.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
        return errnoText(QStringLiteral("mount tmpfs on ") + scratch);

    // /bin, /lib and friends are links into /usr on current systems.
    for (const char *top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        const QFileInfo info(QString::fromLatin1(top));
        if (info.isSymLink()) {
            // The target is an absolute path such as /usr/bin, which after the chroot resolves
            // inside the new root to the view of /usr bound below. A name the host lacks, often
            // /libx32, is skipped.
            const QByteArray link = QFile::encodeName(info.symLinkTarget());
            if (::symlink(link.constData(), (root + top).constData()) != 0)
                return errnoText(QStringLiteral("link ") + QLatin1String(top));
        } else if (info.isDir()) {
            const QString err = bindReadOnly(QLatin1String(top), scratch + QLatin1String(top));
            if (!err.isEmpty())
                return err;
        }
    }
    for (const char *top : {"/usr", "/etc", "/proc", "/dev"}) {
        const QString err = bindReadOnly(QLatin1String(top), scratch + QLatin1String(top));
        if (!err.isEmpty())
            return err;
    }
    // The source tree read-only, the build tree (corpus, reproducers) as it is.
    const QString source = QFileInfo(QStringLiteral(VEK_SOURCE_DIR)).canonicalFilePath();
    const QString build = QFileInfo(QStringLiteral(VEK_BINARY_DIR)).canonicalFilePath();
    QString err = bindReadOnly(source, scratch + source);
    if (!err.isEmpty())
        return err;
    // Comes after the source tree on purpose: a build tree inside it, as /src/build in /src, would
    // otherwise be hidden by the read-only view. There the directory already shows through that
    // view and need not be created.
    if (!makeDirs(scratch + build))
        return QStringLiteral("mkdir ") + scratch + build;
    const QByteArray buildPath = QFile::encodeName(build);
    if (::mount(buildPath.constData(), (root + buildPath).constData(), nullptr, MS_BIND, nullptr) != 0)
        return errnoText(QStringLiteral("bind ") + build);
    // A checkout under /tmp has already made the private /tmp as a parent of its path.
    if ((::mkdir((root + "/tmp").constData(), 01777) != 0 && errno != EEXIST)
        || ::chmod((root + "/tmp").constData(), 01777) != 0)
        return errnoText(QStringLiteral("mkdir /tmp"));

    char cwd[4096];
    // Taken before the chroot, which does not move the working directory: without the chdir below,
    // relative paths would still lead to the old tree. A directory that does not exist in the new
    // root falls back to "/".
    const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (::chroot(root.constData()) != 0)
        return errnoText(QStringLiteral("chroot ") + scratch);
    if (!haveCwd || ::chdir(cwd) != 0) {
        if (::chdir("/") != 0)
            return errnoText(QStringLiteral("chdir /"));
    }
    return QString();
}

QStringList listTree(const QString &root)
{
    QStringList listing;
    g_listing = &listing;
    // The walk reports `root` itself too and does not follow symbolic links. If `root` does not
    // exist the list stays empty.
    const QByteArray path = QFile::encodeName(root);
    ::nftw(path.constData(), listEntry, 16, FTW_PHYS | FTW_MOUNT);
    g_listing = nullptr;
    // Directory order is arbitrary; sorting lets two listings be compared directly.
    listing.sort();
    return listing;
}

} // namespace vekfuzz
