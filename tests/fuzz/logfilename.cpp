// libFuzzer target for the log-file numbering: a directory holding any set of
// names, each empty or full, gets a next log file of the exact form
// "<base>_<number>.log" that is not full and numbered at least as high as any
// other, and rotation removes only the logger's own older files, never a file
// of another name.
#include "fuzzsupport.h"

#include "global/cglobal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdint>

using vekfuzz::check;

namespace {

const QString kDir = QStringLiteral("/opt/vek/tmp");
// A log file is rotated once it grows past this size.
const qint64 kFull = 9999999 + 1;

// Log numbers as digit texts of any length, without leading zeros.
QString numberOf(const QRegularExpressionMatch &m)
{
    QString digits = m.captured(1);
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits;
}

bool numberBelow(const QString &a, const QString &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

} // namespace

// The input: the first byte picks the base name, then one file name a line;
// a line starting with "+" makes that file full.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QString base = (data[0] & 1) ? QStringLiteral("vekservice") : QStringLiteral("vek");
    QDir dir(kDir);
    if (dir.exists())
        check(dir.removeRecursively(), QStringLiteral("cannot clear the log directory"));
    check(QDir().mkpath(kDir), QStringLiteral("cannot create the log directory"));

    const QRegularExpression own(QStringLiteral("^%1_(\\d+)\\.log$").arg(base));
    QStringList foreign;
    QStringList numbers;
    const QStringList lines = vekfuzz::utf8Text(data + 1, size - 1).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size() && i < 32; ++i) {
        QString name = lines.at(i);
        const bool isFull = name.startsWith(QLatin1Char('+'));
        if (isFull)
            name.remove(0, 1);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
            || name.contains(QLatin1Char('/')) || name.contains(QChar(0)) || name.toUtf8().size() > 255)
            continue;
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || (isFull && !file.resize(kFull)))
            continue;
        const QRegularExpressionMatch m = own.match(name);
        if (m.hasMatch())
            numbers.append(numberOf(m));
        else
            foreign.append(name);
    }

    const QString next = CGlobal::nextLogFileName(kDir, base);
    const QFileInfo info(next);
    check(info.absolutePath() == kDir, QStringLiteral("the next log file %1 is outside the directory").arg(next));
    const QRegularExpressionMatch m = own.match(info.fileName());
    check(m.hasMatch(), QStringLiteral("the next log file %1 is not of the form").arg(next));
    for (const QString &n : numbers)
        check(!numberBelow(numberOf(m), n), QStringLiteral("the next log file %1 is below number %2").arg(next, n));
    check(!info.exists() || info.size() < kFull, QStringLiteral("the next log file %1 is full").arg(next));
    for (const QString &name : foreign)
        check(QFileInfo::exists(dir.filePath(name)), QStringLiteral("rotation removed the foreign file %1").arg(name));
    return 0;
}
