#pragma once
// Settings, states, modes and requestors are compared with their literals
// without regard to letter case, everywhere in this folder.
#include <QString>

#include <initializer_list>

namespace settingstext {

inline bool is(const QString &text, const char *literal)
{
    return text.compare(QLatin1String(literal), Qt::CaseInsensitive) == 0;
}

inline bool isAnyOf(const QString &text, std::initializer_list<const char *> literals)
{
    for (const char *l : literals)
        if (is(text, l))
            return true;
    return false;
}

} // namespace settingstext
