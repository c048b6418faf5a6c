// libFuzzer target for the configuration file reader: any file is read into
// records or refused; reading is repeatable, every record names a known key
// by its id and holds a value that reads back as a value line, and the
// records written out in the file's own form read back the same.
#include "fuzzsupport.h"

#include "commands/commandrecord.h"
#include "records/settingvalue.h"
#include "settings/configurationfilereader.h"

#include <QDir>

#include <cstdint>

using vekfuzz::check;

namespace {

// Reads each input twice through one reader, whose key tables come from CCommand, and goes on only
// when both reads accept the file and give equal records. The records are then held against that
// same reader's key lookup and value rules while their text is collected in a buffer. The buffer
// goes out to a second scratch file, and reading that one must give the first list again.
const QString kDir = QStringLiteral("/tmp/fuzz-configfile");
const QString kFile = QStringLiteral("/tmp/fuzz-configfile/cfg.dat");
const QString kAgain = QStringLiteral("/tmp/fuzz-configfile/again.dat");

QString field(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    return record->getString(QLatin1String(name), &ok);
}

// Records are compared by position, so the same records in another order count as different. Only
// the name, value and index take part; other members may differ unnoticed.
bool sameRecords(const HIntentList &a, const HIntentList &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        bool ok = false;
        if (field(a[i], "parameter_name") != field(b[i], "parameter_name")
            || field(a[i], "parameter_value") != field(b[i], "parameter_value")
            || a[i]->getInt(QStringLiteral("parameter_index"), &ok) != b[i]->getInt(QStringLiteral("parameter_index"), &ok))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Being static, the directory is made once per process, on the first input, and later inputs
    // reuse the stored answer.
    static const bool ready = QDir().mkpath(kDir);
    check(ready, QStringLiteral("cannot create the scratch directory"));
    check(vekfuzz::writeBytes(kFile, data, size), QStringLiteral("cannot write the file"));

    QHash<QString, int> publicKeys;
    QHash<QString, int> internalKeys;
    CCommand::buildSettingKeyTable(&publicKeys, &internalKeys);
    const CConfigurationFileReader reader(publicKeys, internalKeys, true, false);
    HIntentList records;
    const bool read = reader.readParameterFile(kFile, records);
    HIntentList again;
    check(reader.readParameterFile(kFile, again) == read, QStringLiteral("a second read decides otherwise"));
    if (!read)
        return 0;
    check(sameRecords(records, again), QStringLiteral("a second read gives other records"));

    QByteArray written;
    for (const HSharedPtr &record : records) {
        const QString name = field(record, "parameter_name");
        const QString value = field(record, "parameter_value");
        int id = 0;
        bool ok = false;
        // The lookup fills id, so it has to come first: the comparison with the stored index runs
        // only after the name was found.
        check(reader.lookupSettingKey(name, id) && id == record->getInt(QStringLiteral("parameter_index"), &ok),
              QStringLiteral("a record names no key or the wrong id: ") + name);
        // Each value is written below as a single line under its key, so a line feed inside it
        // would split it in two.
        check(!value.isEmpty() && value == value.trimmed() && !value.startsWith(QLatin1Char('#'))
                  && !value.startsWith(QLatin1String("//")) && !value.contains(QLatin1Char('\n')),
              QStringLiteral("a value that is no value line: ") + value);
        check(reader.isValidParameterValue(id, value) || allowInternalSettingKey(id, value, false),
              QStringLiteral("a refused value was kept: ") + value);
        written += "[<" + name.toUtf8() + ">]\n" + value.toUtf8() + "\n";
    }
    check(vekfuzz::writeBytes(kAgain, reinterpret_cast<const uint8_t *>(written.constData()), size_t(written.size())),
          QStringLiteral("cannot write the records out"));
    HIntentList reread;
    check(reader.readParameterFile(kAgain, reread) && sameRecords(records, reread),
          QStringLiteral("the records written out read back otherwise"));
    return 0;
}
