#pragma once
// The trust anchors built into the executable: the engine signing keys, the
// expected-hash lists of the engine versions the agent knows, the list of
// components without signature and the maker's four GPG public keys. They
// are read-only resources named ":/<file name>"; the build embeds them from
// the trust set it was configured with, and nothing reads that set at run time.
#include <QByteArray>
#include <QString>
#include <QVector>

namespace TrustAnchors {

// One of the maker's GPG signing keys, in key order.
struct MakerKey
{
    QString id;      // short key id, 8 lower-case hexadecimal digits
    QString release; // the release rpm gives the imported key (its creation time), 8 digits
    // "gpg-pubkey-<id>-" and any 8 letters or digits: the key as rpm lists it.
    QString installedPattern() const;
    // "<ID>.pub": the built-in file holding the armoured public key.
    QString builtinFileName() const;
    // "gpg-pubkey-<id>-<release>": the name rpm installs the key under.
    QString installedName() const;
};

// The four maker keys (the table generated from the trust set).
const QVector<MakerKey> &makerKeys();

// Registers the embedded resources; idempotent. The security utility calls
// it, so every program that links the utility carries the files.
void ensureRegistered();

// ":/" + name.
QString resourcePath(const QString &name);
// True with the built-in bytes of `name`; false when the agent carries no file of that name.
bool builtinBytes(const QString &name, QByteArray &bytes);

enum class PlaceResult { Written, Replaced, NotCarried, Failed };
// Writes the built-in `name` into `directory`, in place of whatever entry of
// that name lies there (removed first; a link is removed, never followed), as
// a new file created exclusively. A name the agent does not carry still
// removes the entry, so a same-named file from elsewhere is never used.
PlaceResult placeBuiltinFile(const QString &directory, const QString &name);

} // namespace TrustAnchors
