#pragma once
// Plain copies of passwords are overwritten before they are dropped.
#include <QByteArray>
#include <QString>

// Overwrites the text when this copy alone holds it, then empties it.
inline void wipeSecret(QString &text)
{
    if (text.isDetached() && !text.isEmpty())
        text.fill(QChar(0));
    text.clear();
}

inline void wipeSecret(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        bytes.fill('\0');
    bytes.clear();
}
