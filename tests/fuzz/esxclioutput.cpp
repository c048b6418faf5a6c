// libFuzzer target for the esxcli output parser: any console output parses
// without a crash into one of the known codes with the name that goes with
// it, and the components of a refused downgrade come back as one simplified,
// non-empty line.
#include "fuzzsupport.h"

#include "taskqueue/esxclioutputparser.h"

#include <QHash>

#include <cstdint>

using vekfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QHash<int, QString> names = {
        {0, QStringLiteral("Success")},
        {1, QStringLiteral("SystemResetRequired")},
        {2, QStringLiteral("Success")},
        {3, QStringLiteral("UpdateFailed")},
        {6, QStringLiteral("UpdateDependencyFailure")},
        {7, QStringLiteral("UpdateFailed")},
        {100, QStringLiteral("UpdateInvalidFile")},
    };
    const QString output = vekfuzz::utf8Text(data, size);

    EsxcliOutputParser parser;
    parser.reset();
    check(parser.parse(output, EsxcliOutputParser::InstallOutput) == 0, QStringLiteral("an install output was refused"));
    int code = -1;
    QString name;
    check(parser.getResult(&code, &name) == 0, QStringLiteral("no result after a parse"));
    check(names.contains(code), QStringLiteral("unknown result code %1").arg(code));
    check(name == names.value(code), QStringLiteral("code %1 came with the name %2").arg(code).arg(name));

    QString components;
    if (parser.getDowngradeImpactedComponents(&components)) {
        check(!components.isEmpty() && components == components.simplified(),
              QStringLiteral("impacted components [%1] are not one simplified line").arg(components));
    }
    QString word;
    parser.setResult(3, &word);
    check(word == QLatin1String("UpdateFailed") || word == QLatin1String("AlreadyUpToDate"),
          QStringLiteral("setResult(3) gave %1").arg(word));

    // The same text again after a reset gives the same answer.
    parser.reset();
    parser.parse(output, EsxcliOutputParser::InstallOutput);
    int again = -1;
    parser.getResult(&again, nullptr);
    check(again == code, QStringLiteral("a second parse gave %1 after %2").arg(again).arg(code));
    return 0;
}
