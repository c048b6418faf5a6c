#pragma once
// Masking of command-line text before it reaches a log file. The controller
// password may be given on the command line ("AROPASSWORD=..." or
// "AROPASSWORD ..."); every log line built from command-line text goes
// through these, the text handed to the checks never does.
#include <QString>
#include <QStringList>

// The mask shown in place of a secret.
inline const char kSecretMask[] = "<********>";

// The text with the value of every word named AROPASSWORD (any letter case,
// a leading "-" or "/" allowed) in the form name=value replaced by the mask,
// and the word that follows a bare AROPASSWORD word (or one with an empty
// value) replaced by the mask as a whole. Words are runs of characters that
// are not white space (blanks, tabs, line breaks); the white space between
// them is kept as it was.
QString maskCommandLineText(const QString &text);

// The same over tokens that were cut from one line at single blanks: the
// result has one entry per token, masked with the context of the tokens
// before it.
QStringList maskCommandLineTokens(const QStringList &tokens);
