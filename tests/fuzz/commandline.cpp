// libFuzzer target for the command-line parser and the log mask: any line is
// parsed without a crash or an exception; an accepted line hands out a
// complete record whose id is a verb's and whose parameter records hold their
// three members (SET: the public key ids); the masked text keeps every blank
// and word boundary, and no word named AROPASSWORD keeps its value.
#include "fuzzsupport.h"

#include "commands/commandlinemask.h"
#include "commands/commandlineparser.h"
#include "commands/commandrecord.h"

#include "hintent/chintent.h"

#include <QDir>
#include <QRegularExpression>

using vekfuzz::check;

namespace {

bool prepare()
{
    // The EXPORTCONFIG check creates folders: they land in a private root.
    const QString err = vekfuzz::enterPrivateRoot(QStringLiteral("/mnt/vekfuzz-root"), QStringLiteral("64m"));
    check(err.isEmpty(), QStringLiteral("cannot enter the private root: ") + err);
    check(QDir().mkpath(QStringLiteral("/fuzz")) && QDir::setCurrent(QStringLiteral("/fuzz")),
          QStringLiteral("cannot enter the work directory"));
    return true;
}

// Runs of characters that are not white space, as the mask reads them.
QStringList words(const QString &text)
{
    QStringList out;
    QString word;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!word.isEmpty())
                out << word;
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.isEmpty())
        out << word;
    return out;
}

void checkMask(const QString &line)
{
    const QString masked = maskCommandLineText(line);
    const QStringList before = words(line);
    const QStringList after = words(masked);
    check(before.size() == after.size(), QStringLiteral("the mask changed the number of words"));
    static const QRegularExpression named(QStringLiteral("^[-/]*AROPASSWORD=(.*)$"),
                                          QRegularExpression::CaseInsensitiveOption);
    for (int i = 0; i < after.size(); ++i) {
        const QRegularExpressionMatch m = named.match(before.at(i));
        if (m.hasMatch())
            check(after.at(i).endsWith(QLatin1String("=<********>")) || after.at(i) == QLatin1String("<********>"),
                  QStringLiteral("a password kept its value"));
        else if (after.at(i) != before.at(i))
            check(after.at(i) == QLatin1String("<********>"), QStringLiteral("a word was changed, not masked"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = prepare();
    (void)ready;
    const QString line = vekfuzz::utf8Text(data, size);
    checkMask(line);

    CCommandLineParser parser(nullptr);
    const bool accepted = parser.parse(line);
    const QSharedPointer<CHIntent> record = parser.getCommandRecord();
    check(accepted == bool(record), QStringLiteral("the verdict and the record disagree"));
    if (!record)
        return 0;
    bool ok = false;
    const int id = record->getInt(QStringLiteral("command_index"), &ok);
    check(parser.verbTable().values().contains(id), QStringLiteral("an accepted id no verb has"));
    const HSharedPtr parameters = record->getHIntent(QStringLiteral("parameters"), &ok);
    check(bool(parameters), QStringLiteral("a complete record without parameters"));
    const QHash<QString, int> &keys = parser.currentCommand()->publicKeys();
    for (const HSharedPtr &p : parameters->getHIntentList(QStringLiteral("parameter"), &ok)) {
        check(p->memberNames().size() == 3, QStringLiteral("a parameter record without its three members"));
        const int index = p->getInt(QStringLiteral("parameter_index"), &ok);
        if (id == 6)
            check(keys.value(p->getString(QStringLiteral("parameter_name"), &ok), -1) == index,
                  QStringLiteral("a SET record whose index is not its key's"));
        else
            check(index == -1, QStringLiteral("a parameter index outside SET"));
    }
    return 0;
}
