// libFuzzer target for the local record files: any file text is read as a
// record or refused; a record read is saved and reads back with every member
// but the standard ones and every number exact (a whole double may come back
// as an integer), and a second round changes nothing; a change through
// the store keeps the other members; a damaged file is kept aside byte for
// byte before the defaults replace it.
#include "fuzzsupport.h"

#include "hintent/chintent.h"
#include "records/jsoninterface.h"
#include "records/recordfile.h"

#include <QDir>
#include <QFile>

#include <cstdint>

using vekfuzz::check;

namespace {

// Plants the input as the record file of one class and follows the state that loading reports. A
// refused file ends the run, after a look at the recovery if it was damaged. A readable one goes
// through load, save, load, save and load, then gets one more member through CJsonInterface, and
// last the directory is searched for leftovers. All steps share the one file on disk, so each load
// sees what the step before it wrote and their order matters.
const QString kClass = QStringLiteral("CVEKData");
const QString kProbe = QStringLiteral("vekFuzzProbe");

// The names are sorted so that two records compare equal whatever order their members come in.
QStringList storedNames(const CHIntent &record)
{
    QStringList names;
    for (const QString &name : record.memberNames()) {
        if (!CHIntent::isStandardMember(name))
            names.append(name);
    }
    names.sort();
    return names;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = CRecordFile::ensureDirectory();
    check(ready, QStringLiteral("cannot create the record directory"));
    const QString path = CRecordFile::path(kClass);
    // A copy kept aside for an earlier input would otherwise still lie there and could be compared
    // with the bytes of this one.
    QFile::remove(CRecordFile::corruptPath(kClass));
    check(vekfuzz::writeBytes(path, data, size), QStringLiteral("cannot write the record file"));

    CRecordFile::State state = CRecordFile::State::Missing;
    HSharedPtr first = CRecordFile::load(kClass, &state);
    if (!first) {
        check(state != CRecordFile::State::Readable, QStringLiteral("no record but the state says readable"));
        if (state == CRecordFile::State::Damaged) {
            // The store is expected to move the damaged file aside and write defaults in its
            // place, so the comparison takes the input from memory, not from the record path.
            CJsonInterface store(nullptr);
            store.ensureRecordInitialised(kClass);
            check(fileBytes(CRecordFile::corruptPath(kClass))
                      == QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)),
                  QStringLiteral("the damaged file was not kept aside whole"));
            check(!CRecordFile::load(kClass).isNull(), QStringLiteral("no readable defaults after a damaged file"));
        }
        return 0;
    }
    check(state == CRecordFile::State::Readable, QStringLiteral("a record but the state is not readable"));

    check(CRecordFile::save(*first, kClass), QStringLiteral("a record read could not be saved"));
    HSharedPtr second = CRecordFile::load(kClass, &state);
    check(!second.isNull(), QStringLiteral("a saved record does not read back"));
    check(storedNames(*first) == storedNames(*second), QStringLiteral("members lost or gained by a save"));
    QString why;
    // The first round is compared in JsonForm because a double such as 2.0 may come back as the
    // integer 2. The second round goes without it: the numbers have then been through a save
    // already and must stay as they are.
    check(vekfuzz::sameRecord(*first, *second, &why, vekfuzz::JsonForm),
          QStringLiteral("a save changed the record: ") + why);

    check(CRecordFile::save(*second, kClass), QStringLiteral("a record read back could not be saved"));
    HSharedPtr third = CRecordFile::load(kClass);
    check(!third.isNull(), QStringLiteral("the second save does not read back"));
    check(vekfuzz::sameRecord(*second, *third, &why), QStringLiteral("a second round changed the record: ") + why);

    // Skipped when the input already has a member of this name: setting it would add none, while
    // the expected list below would name it twice.
    if (!second->hasMember(kProbe)) {
        CJsonInterface store(nullptr);
        check(store.setString(kClass, kProbe, QStringLiteral("x")) == CJsonInterface::RESULT_OK,
              QStringLiteral("the store could not change a readable record"));
        check(store.getString(kClass, kProbe) == QLatin1String("x"), QStringLiteral("the change did not stick"));
        HSharedPtr changed = CRecordFile::load(kClass);
        check(!changed.isNull(), QStringLiteral("the changed record does not read"));
        QStringList expected = storedNames(*second);
        expected.append(kProbe);
        expected.sort();
        check(storedNames(*changed) == expected, QStringLiteral("a change through the store lost members"));
    }
    // Hidden files are listed too, so a leftover whose name begins with a dot is also found. Only
    // CVEKData.json and CVEKData.json.lock may remain; runs with a damaged file returned earlier,
    // so no copy kept aside is expected here.
    const QStringList left = QDir(CRecordFile::directory()).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : left) {
        check(name == kClass + QLatin1String(".json") || name == kClass + QLatin1String(".json.lock"),
              QStringLiteral("a save left %1 behind").arg(name));
    }
    return 0;
}
