#pragma once
// An outside file as a program of the host is given it: under a name the
// agent chose, in a folder the agent has just made that only root may enter.
// rpm expands patterns and macros in the file names it is handed, so a name
// from a bundle or the controller never reaches it; it reads this one, and
// the caller can then ask whether the source still is what was read.
#include <QByteArray>
#include <QString>

#include <sys/types.h>

class CPrivateFileCopy
{
public:
    // Opens `source` without following a link and without waiting on a FIFO,
    // takes it only as a regular file, and places it as `name` (a plain name
    // of the caller's own) in a new folder (mode 0700) of the agent's
    // temporary directory: a hard link of the very file opened when root owns
    // it, only root may write it and it lies on the same file system, else a
    // copy of its bytes. isValid() tells whether that worked, error() why not.
    CPrivateFileCopy(const QString &source, const QString &name);
    // Removes the private folder and what it holds; the source stays.
    ~CPrivateFileCopy();
    CPrivateFileCopy(const CPrivateFileCopy &) = delete;
    CPrivateFileCopy &operator=(const CPrivateFileCopy &) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    // The private name to hand on (empty when not valid).
    const QString &path() const { return m_path; }
    const QString &source() const { return m_source; }
    const QString &error() const { return m_error; }
    bool isLink() const { return m_linked; }
    // Up to `count` bytes from the start of the private file.
    QByteArray leadingBytes(int count) const;
    // Whether `source` still names what was placed: the same file for a link
    // (only root may change its bytes), the same bytes for a copy. A source
    // replaced, grown, shrunk or turned into a link answers false.
    bool sourceUnchanged() const;

private:
    QString m_source;
    QString m_folder;
    QString m_path;
    QString m_error;
    bool m_linked = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    qint64 m_size = 0;
    QByteArray m_digest;
};
