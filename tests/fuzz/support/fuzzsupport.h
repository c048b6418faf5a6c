#pragma once
// Shared helpers of the fuzz targets. Every target links fuzzsupport.cpp,
// whose LLVMFuzzerInitialize puts the process into the private test namespace
// (tmpfs over /opt/vek, /tmp, ...) before libFuzzer reads or runs anything, so
// a fuzz run or a reproducer started by hand never touches the host's copies.
// A target therefore defines LLVMFuzzerTestOneInput only; one-time set-up goes
// into a function-local static on its first input.
#include <QString>
#include <QSharedPointer>
#include <QStringList>

#include <cstddef>
#include <cstdint>

class CHIntent;

namespace vekfuzz {

// Reports a broken property on stderr and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(const QString &what);
inline void check(bool condition, const QString &what)
{
    if (!condition)
        fail(what);
}

// The input as UTF-8 text (invalid sequences become replacement characters).
QString utf8Text(const uint8_t *data, size_t size);

// What a deep comparison of two records lets pass (flags, or-ed).
enum Compare : unsigned {
    Exact = 0,
    IgnoreSpace = 1, // texts are compared without their white space
    // As the JSON form keeps a record: numbers by value (a whole double comes
    // back as an integer, a whole number list as an integer list), the text
    // "null" in any case, and the standard members (never written) left out.
    JsonForm = 2,
};

// Deep comparison of two records: class names, member names, types and
// values, children included, with the allowances of `how`. `why` says where
// they differ.
bool sameRecord(const CHIntent &a, const CHIntent &b, QString *why, unsigned how = Exact);

// Writes `size` bytes as the whole file; false when it could not.
bool writeBytes(const QString &path, const uint8_t *data, size_t size);

// Moves the process into a root of its own: a size-limited tmpfs holding only
// read-only views of /usr, /etc, /proc, /dev and the source tree, and the build
// tree (libFuzzer's corpus and reproducers live there) at their own paths.
// Whatever the code under test writes by a relative or absolute path then ends
// up on that tmpfs or is refused. Returns an empty text on success.
QString enterPrivateRoot(const QString &scratch, const QString &size);

// The paths of every entry below `root` on root's own file system (the view
// mounts are not entered), sorted.
QStringList listTree(const QString &root);

} // namespace vekfuzz

namespace vekfuzz {

// One of the XML readers of CHIntent (plain, typed, registered).
using XmlReader = QSharedPointer<CHIntent> (*)(const QString &text);
enum class XmlForm { Plain, Typed, Registered };

// Reads the text; a record read is written back in the matching form, which
// must read again. A typed record comes back exactly as it was read; plain
// and registered records survive a second round unchanged (plain: white space
// aside, as the writer indents and the plain reader keeps the text between
// elements). A typed root without a class reads as the class "NULL", which
// the typed form writes and reads as no record: such a root is not written
// back, and such children are not expected back.
void checkXmlRoundTrip(const QString &text, XmlReader read, XmlForm form);

} // namespace vekfuzz
