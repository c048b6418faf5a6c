#include "commandlinemask.h"

namespace {

const QLatin1String kPasswordName("AROPASSWORD");

// The word without its leading "-" or "/" characters.
QStringRef withoutPrefix(const QString &word, int end)
{
    int start = 0;
    while (start < end && (word.at(start) == QLatin1Char('-') || word.at(start) == QLatin1Char('/')))
        ++start;
    return word.midRef(start, end - start);
}

// Masks one word; `maskNext` carries the bare-name context from word to word.
QString maskWord(const QString &word, bool &maskNext)
{
    if (maskNext) {
        maskNext = false;
        return QString::fromLatin1(kSecretMask);
    }
    const int equals = word.indexOf(QLatin1Char('='));
    if (equals >= 0) {
        if (withoutPrefix(word, equals).compare(kPasswordName, Qt::CaseInsensitive) == 0) {
            // "AROPASSWORD=" with nothing after it: the secret may be the next word.
            maskNext = equals + 1 == word.size();
            return word.left(equals + 1) + QLatin1String(kSecretMask);
        }
        return word;
    }
    if (withoutPrefix(word, word.size()).compare(kPasswordName, Qt::CaseInsensitive) == 0)
        maskNext = true;
    return word;
}

} // namespace

QString maskCommandLineText(const QString &text)
{
    // Fast path: nothing to mask in the usual line.
    if (!text.contains(kPasswordName, Qt::CaseInsensitive))
        return text;
    QString out;
    out.reserve(text.size());
    bool maskNext = false;
    int i = 0;
    while (i < text.size()) {
        if (text.at(i).isSpace()) {
            out.append(text.at(i));
            ++i;
            continue;
        }
        int end = i;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        out.append(maskWord(text.mid(i, end - i), maskNext));
        i = end;
    }
    return out;
}

QStringList maskCommandLineTokens(const QStringList &tokens)
{
    if (tokens.isEmpty())
        return tokens;
    // The mask holds no blank, so the masked line splits into as many tokens.
    return maskCommandLineText(tokens.join(QLatin1Char(' '))).split(QLatin1Char(' '));
}
