#pragma once
// Plain copies of passwords are overwritten before they are dropped.
#include <QString>

// Overwrites the text when this copy alone holds it, then empties it.
inline void wipeSecret(QString &text)
{
    if (text.isDetached() && !text.isEmpty())
        text.fill(QChar(0));
    text.clear();
}
