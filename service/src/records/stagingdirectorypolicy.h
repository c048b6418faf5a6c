#pragma once
// CStagingDirectoryPolicy: where the staging directory may lie and when the
// agent may empty it. The directory is a setting that the controller, an
// imported configuration and `vek -set` may change to any text, and the
// agent empties and fills it as root, so every place that takes, clears,
// creates, fills or runs from it asks here first, at that moment.
//
// - acceptable: an absolute path without control characters and without "."
//   or ".." elements that is the default /opt/vek/tmp/stagingdirectory or a
//   folder strictly below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data,
//   /scratch or /vmfs/volumes, and in none of the agent's own folders
//   (AGENT_OWN_FOLDERS); the written form and the resolved one (the
//   canonical path of its deepest existing ancestor, then the rest) alike,
//   so a link can carry it neither out nor in. Every existing folder on the
//   way, the directory itself included, is one only root can change.
// - owned: the directory is the default one, or holds the marker
//   ".vekstaging", a regular file (not a link) of the effective user.
// - takeable as the setting: acceptable, and missing, owned or empty.
// - the agent empties or removes only an acceptable directory that is owned
//   or empty; one it creates is mode 0700 (parents 0755) and marked.
#include <QString>
#include <QStringList>

class CStagingDirectoryPolicy
{
public:
    static const char MarkerName[]; // ".vekstaging"

    // True when the agent may use `path` as its staging directory; otherwise
    // `reason` names the rule that failed: "not an absolute path", "holds a
    // control character", "holds a . or .. element", "is one of the agent's
    // own folders", "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv,
    // /mnt, /data, /scratch or /vmfs/volumes", "lies under <folder>: <why>",
    // or for the directory itself "is not a directory", "is not owned by
    // root", "is writable by group or others". One trailing "/" is accepted.
    // A missing part of the path is allowed where the agent will make it,
    // root's, below a folder that passes; `toMake` then names those folders.
    static bool isAcceptable(const QString &path, QString &reason, QStringList *toMake = nullptr);
    // Acceptable, and a folder there already is the agent's own or holds
    // nothing but the marker; otherwise `reason` as isAcceptable gives it or
    // "is not empty and not the agent's own".
    static bool isTakeable(const QString &path, QString &reason);
    // The folder holds an entry besides the agent's marker.
    static bool holdsForeignEntries(const QString &path);
    // Those entries' names, sorted.
    static QStringList foreignEntries(const QString &path);
    // The canonical path of the deepest existing ancestor of `path`, then the
    // rest of `path`; `path` cleaned when no part of it exists.
    static QString resolvedPath(const QString &path);
    // The directory is the default one or holds the agent's marker.
    static bool isOwned(const QString &path);
    // Creates the marker (mode 0600, no link followed) in the directory at
    // `path`, opened from "/" (CGlobal::openFolderFromRoot) without following
    // a link and only when it is root's and closed to group and others; a
    // marker already there (a regular file of the effective user) counts as
    // done. Another user's folder is left as it is: false.
    static bool markOwned(const QString &path);
    // The same in the directory open as dirFd (openat).
    static bool markOwnedAt(int dirFd);

    // Empties the staging directory in place, never removing it (someone
    // could plant a link or a folder at the name in the gap): opened as
    // markOwned opens it, judged again on that descriptor (the default,
    // marked or empty), emptied through it (CGlobal::emptyDirectoryAt, the
    // agent's own marker kept), then mode 0700 (fchmod) and marked on it.
    // False with `error` the not-allowed or not-owned text when refused
    // (nothing touched), with `error` empty when the emptying failed.
    static bool emptyDirectory(const QString &path, QString &error);
    // Removes a previous staging directory the same way, the marker last;
    // one that is a mount point is emptied and stays.
    enum class Removal { Removed, Emptied, Failed };
    static Removal removeDirectory(const QString &path, QString &error);
    // Makes the missing directory `path` (the last folder only), made on its
    // folder's descriptor (mkdirat, mode 0700), judged and marked on its own
    // descriptor. False with `why` naming the folder and the cause.
    static bool makeDirectory(const QString &path, QString &why);
    // The directory exists and holds no entry at all.
    static bool isEmptyDirectory(const QString &path);

    // The ERROR texts of a refusal.
    static QString notAllowedText(const QString &path, const QString &reason);
    static QString notOwnedText(const QString &path);

    // May the agent empty or remove `path`? Acceptable, and owned or empty;
    // otherwise false with `error` one of the texts above.
    static bool mayClear(const QString &path, QString &error);

    // May the agent write into or run from the existing `path` now? The
    // not-allowed ERROR line when it is not acceptable (the folder may have
    // changed since it was set).
    static bool mayUse(const QString &path);

    // May a value from the controller or an imported configuration become
    // the setting? Takeable (isTakeable); with `contentToo` false only
    // acceptable, for a caller whose set command judges the folder's content
    // itself and says so on the console. When not, one WARN naming the value
    // and the reason, the setting to stay as it is; a value refused just
    // before is not named again (the controller offers it at every
    // synchronisation).
    static bool mayTake(const QString &value, bool contentToo = true);

    // The staging directory ready to be filled: refused with the not-allowed
    // ERROR line when not acceptable; otherwise made when missing (its
    // missing parents root's 0755, each made on its parent's descriptor on
    // the walk the policy judged; the directory itself 0700 and marked on
    // its own descriptor), and in every case a real directory owned by root
    // that group and others cannot write to (the not-allowed ERROR line
    // otherwise). Nothing is created for a refused path, nor below a folder
    // refused on the way while it is made.
    static bool prepareDirectory(const QString &path);
};
