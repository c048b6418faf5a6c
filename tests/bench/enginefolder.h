#pragma once
// What the stage's engine benchmarks share: a 300 MB engine folder of the
// new engine laid out as a bundle holds it (its files at the top, in x64,
// x64/rest and x64/paskdriver, the message catalogue in assets, beside 20
// components the engine copy leaves alone), and a plain tool run in a
// folder of its own.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>

#include "engine/engineconstants.h"
#include "testhelpers.h"

namespace enginebench {

struct EngineFile
{
    const char *path;
    qint64 bytes;
};

// 300,000,000 bytes in all.
inline const EngineFile kFiles[] = {
    {"gatherlogs.sh", 20000},          {"ruk830_b900.txt", 100},
    {"tavi_cn.qm", 2000000},           {"tavi_en.qm", 2000000},
    {"tavi_ja.qm", 2000000},           {"masterdependency.xml", 3000000},
    {"platformdependency.xml", 981900}, {"x64/kivoncfg", 10000000},
    {"x64/libkivoncfg64.so", 40000000}, {"x64/ruk_bin_x64", 150000000},
    {"x64/ruk_drop_table_x64", 5000000}, {"x64/ruk_migration_x64", 5000000},
    {"x64/ruk_service_x64", 30000000},  {"x64/rest/arorest", 20000000},
    {"x64/rest/arorest_pask.so", 5000000}, {"x64/rest/arorest.conf", 10000},
    {"x64/rest/redfish.conf", 10000},   {"x64/paskdriver/pask.ko", 12000000},
    {"x64/paskdriver/el9/pask.ko", 12980000},
    {"assets/RUKRegistryEN.json", 1000000},
};
// `bytes` bytes at `path` (its folders made, owner-executable): `head`
// first, then `block` over and over.
inline bool writeFile(const QString &path, qint64 bytes, const QByteArray &block, const QByteArray &head = QByteArray())
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(head) != head.size())
        return false;
    for (qint64 left = bytes - head.size(); left > 0; left -= block.size())
        if (f.write(block.constData(), std::min<qint64>(left, block.size())) < 0)
            return false;
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                            | QFile::ReadOther);
}

// The folder at `root`, the engine program starting with `program` (padded
// to its size; a program with bytes after its end still runs). The engine
// files' relative paths, or an empty list when a write failed.
inline QStringList buildEngineFolder(const QString &root, const QByteArray &program = QByteArray())
{
    const QByteArray block = vektest::pseudoRandomBytes(1 << 20);
    QStringList paths;
    for (const EngineFile &file : kFiles) {
        const bool isProgram = qstrcmp(file.path, EngineFiles::kNewerProgram) == 0;
        if (!writeFile(root + QLatin1Char('/') + QLatin1String(file.path), file.bytes, block,
                       isProgram ? program : QByteArray()))
            return {};
        paths << QLatin1String(file.path);
    }
    for (int i = 0; i < 20; ++i)
        if (!writeFile(root + QStringLiteral("/component%1.rpm").arg(i), 1000000, block))
            return {};
    return paths;
}

// `program` with `args` in `workDir` (the current one when empty), its
// output into `out`; false after saying why on stderr.
inline bool runTool(const QString &program, const QStringList &args, const QString &workDir = QString(),
                    QByteArray *out = nullptr)
{
    const QString saved = QDir::currentPath();
    if (!workDir.isEmpty())
        QDir::setCurrent(workDir);
    QByteArray err;
    const int rc = vektest::runProgram(program, args, out, &err, 300000);
    QDir::setCurrent(saved);
    if (rc != 0)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program + QLatin1Char(' ') + args.join(QLatin1Char(' '))),
                     err.constData());
    return rc == 0;
}

// The newer engine's hashed files, in the order they are hashed.
inline QStringList hashedFiles()
{
    return QString::fromLatin1(EngineFiles::kNewerHashedFiles).split(QLatin1Char(' '));
}

#ifdef VEK_TEST_TRUST
// The aggregate route's hash list over the hashed files below `root`,
// written into `signatureDir` with its signature by the test trust set.
inline bool signHashedFiles(const QString &root, const QString &signatureDir)
{
    QByteArray listing;
    const QString hash = signatureDir + QStringLiteral("/ruk_aggr_linux64.hash");
    return runTool(QStringLiteral("sha512sum"), hashedFiles(), root, &listing) && vektest::writeFile(hash, listing)
           && runTool(QStringLiteral("python3"),
                      {QStringLiteral(VEK_MKBUNDLE), QStringLiteral("compsig"), hash,
                       signatureDir + QStringLiteral("/ruk_aggr_linux64.compsig"), QStringLiteral("--trust"),
                       QStringLiteral(VEK_TEST_TRUST)});
}
#endif

} // namespace enginebench
