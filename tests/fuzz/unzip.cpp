// libFuzzer target for zip extraction: any archive extracts or is refused
// without a crash, and nothing is ever written outside the destination. The
// process runs in a root of its own (a small tmpfs, everything else read-only),
// so an entry that escaped could only land on that tmpfs, where the listing
// after each run finds it.
#include "fuzzsupport.h"

#include "global/cglobal.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <sys/stat.h>

using vekfuzz::check;

namespace {

const QString kArchive = QStringLiteral("/fuzz/in/archive.zip");
const QString kDestination = QStringLiteral("/fuzz/out/dest");

QStringList prepare()
{
    const QString err = vekfuzz::enterPrivateRoot(QStringLiteral("/mnt/vekfuzz-root"), QStringLiteral("64m"));
    check(err.isEmpty(), QStringLiteral("cannot enter the private root: ") + err);
    check(QDir().mkpath(QStringLiteral("/fuzz/in")) && QDir().mkpath(kDestination),
          QStringLiteral("cannot create the work directories"));
    check(vekfuzz::writeBytes(kArchive, nullptr, 0), QStringLiteral("cannot write the archive"));
    return vekfuzz::listTree(QStringLiteral("/"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QStringList before = prepare();
    check(vekfuzz::writeBytes(kArchive, data, size), QStringLiteral("cannot write the archive"));
    check(QDir().mkpath(kDestination), QStringLiteral("cannot create the destination"));

    CGlobal::unzipFile(kArchive, kDestination);

    for (const QString &path : vekfuzz::listTree(QStringLiteral("/"))) {
        if (path.startsWith(kDestination + QLatin1Char('/'))) {
            struct stat st;
            check(::lstat(QFile::encodeName(path).constData(), &st) == 0, QStringLiteral("cannot stat ") + path);
            check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode),
                  QStringLiteral("extraction made %1, neither a file nor a directory").arg(path));
            check((st.st_mode & (S_ISUID | S_ISGID | S_IWOTH)) == 0,
                  QStringLiteral("extraction made %1 set-id or writable by all").arg(path));
        } else {
            check(before.contains(path), QStringLiteral("extraction wrote %1 outside the destination").arg(path));
        }
    }
    check(QDir(kDestination).removeRecursively(), QStringLiteral("cannot clear the destination"));
    return 0;
}
