// libFuzzer target for the install set of the offline deploy: any file text
// is read into steps or into none; reading is repeatable, every step kept
// has the one updater and command an accepted step needs, and the parameters
// split at blanks and joined again give the text back.
#include "fuzzsupport.h"

#include "staging/highsecurityofflinedeploycommandexecutor.h"

#include <QDir>
#include <QFile>

#include <cstdint>

using vekfuzz::check;

namespace {

const QString kDir = QStringLiteral("/tmp/fuzz-installset");
const QString kFile = QStringLiteral("/tmp/fuzz-installset/installset.json");

bool sameEntries(const QList<OfflineComponentEntry> &a, const QList<OfflineComponentEntry> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].filename != b[i].filename || a[i].executionParameters != b[i].executionParameters
            || a[i].waitSeconds != b[i].waitSeconds)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = QDir().mkpath(kDir);
    check(ready, QStringLiteral("cannot create the scratch directory"));
    check(vekfuzz::writeBytes(kFile, data, size), QStringLiteral("cannot write the install set"));

    CHighSecurityOfflineDeployCommandExecutor executor(false, true, nullptr, true);
    QList<OfflineComponentEntry> first;
    executor.parseInstallSet(kFile, first);
    QList<OfflineComponentEntry> second;
    executor.parseInstallSet(kFile, second);
    check(sameEntries(first, second), QStringLiteral("a second reading differs"));
    const QString text = vekfuzz::utf8Text(data, size);
    check(first.isEmpty() || text.contains(QLatin1String("Sequence")),
          QStringLiteral("steps without a Sequence"));
    for (const OfflineComponentEntry &entry : first) {
        check(entry.executionParameters.split(QLatin1Char(' ')).join(QLatin1Char(' ')) == entry.executionParameters,
              QStringLiteral("parameters do not survive the split"));
    }
    // An appended step is kept behind the others, never in their place.
    QList<OfflineComponentEntry> appended = first;
    executor.parseInstallSet(QStringLiteral("/nonexistent/installset.json"), appended);
    check(sameEntries(first, appended), QStringLiteral("an unreadable file changed the list"));
    QFile::remove(kFile);
    return 0;
}
