#pragma once
// Record files of the local store: "/opt/vek/vital/<Class>.json".
//
// The service and the command-line tool write the same files, so a change of
// one record (load, change, write) runs under an exclusive advisory lock on
// "<Class>.json.lock" beside it, and the file itself is replaced atomically
// (temporary file in the same directory, flush to disk, rename). Readers never
// lock: they always see either the old or the new file whole.
//
// The directory holds the controller credentials too: it is created 0700 and
// every record file is written 0600. The directory must be a real one owned
// by root and closed to others, and a link or anything but a regular file at
// a record's or a lock's name is refused, never followed.
#include <QString>

#include "hintent/chintent.h"

class CRecordFile
{
public:
    CRecordFile() = delete;

    enum class State {
        Readable, // non-empty text holding one JSON object
        Missing,  // no file, or an empty one
        Damaged,  // text that is not one complete JSON object
    };

    // A class name names one file inside the directory, nothing else.
    static bool isValidClassName(const QString &className);
    static QString directory(); // "/opt/vek/vital"
    static QString path(const QString &className);
    static QString lockPath(const QString &className);
    static QString corruptPath(const QString &className);

    // Creates the directory (0700) when it is missing; false with one ERROR
    // line when it is a link, not a directory, not root's, or open to others.
    static bool ensureDirectory();
    // The same checks of an existing directory.
    static bool checkDirectory();

    // The record under its own class name, or null when the file is not
    // readable; `state` (optional) tells why.
    static HSharedPtr load(const QString &className, State *state = nullptr);

    // Writes the record's JSON text as the whole file; false when it did not
    // reach the disk (the old file then stays as it was).
    static bool save(const CHIntent &record, const QString &className);

    // Moves a damaged file aside as "<Class>.json.corrupt".
    static bool keepAside(const QString &className);

    static bool remove(const QString &className);

    // The name locked while a command reads, changes and writes the
    // settings records whole (SET and the imports): two such commands at
    // once take turns instead of one writing over the other's change.
    static QString settingsChangeLockName() { return QStringLiteral("SettingsChange"); }

    // Exclusive lock of one record between processes and threads. Nested
    // locks of the same record on one thread are counted, not taken again.
    // With `waitMs` >= 0 the wait for another holder ends after that long,
    // unlocked (one ERROR line); -1 waits as long as it takes.
    class Lock
    {
    public:
        explicit Lock(const QString &className, int waitMs = -1);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        bool isLocked() const { return m_locked; }

    private:
        QString m_path;
        int m_fd = -1;
        bool m_locked = false;
        bool m_refused = false; // the directory was refused
    };
};
