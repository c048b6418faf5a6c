// libFuzzer target for the finder condition parser: any input must parse or be
// refused without crashing, and an accepted condition must give well-formed
// tokens (single spaces, no space inside a token, balanced parentheses).
#include "hintent/conditionparser.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString condition = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
    CConditionParser parser(condition);
    const QString canonical = parser.parse();
    if (canonical.isNull())
        return 0;
    if (canonical.isEmpty() || canonical.startsWith(QLatin1Char(' ')) || canonical.endsWith(QLatin1Char(' ')) ||
        canonical.contains(QLatin1String("  ")))
        std::abort();
    int depth = 0;
    for (const QString &token : canonical.split(QLatin1Char(' '))) {
        if (token == QLatin1String("("))
            ++depth;
        else if (token == QLatin1String(")"))
            --depth;
        else if (token != QLatin1String("AND") && token != QLatin1String("OR") &&
                 token.split(QLatin1String("|$|")).size() < 3)
            std::abort();
        if (depth < 0)
            std::abort();
    }
    if (depth != 0)
        std::abort();
    return 0;
}
