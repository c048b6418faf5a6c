#pragma once
// CUsbMedia: the search of the host's mounted USB media (offline media) for
// given files. Needs no object and no controller, so the status verb can ask
// it as well as the ISO mounter's users.
#include <QString>
#include <QStringList>

class CUsbMedia
{
public:
    // The mount points of the USB-backed mounts as one text: the third field
    // of each line of the mount listing that contains "usb", each followed by
    // one blank. Empty when "mount" ends non-zero or cannot be run (the
    // latter logged at ERROR).
    static QString findFloppyDevicePath();
    // The USB mount point whose directory holds a regular file matching one
    // of `nameFilters` (wildcards, case ignored). False, with INFO "No mount
    // points available for usb", when there is no USB mount point at all;
    // else true, and `path` is the first that qualifies, in listing order,
    // or empty when none does.
    static bool findUsbMountPoints(QString &path, const QStringList &nameFilters);
    // The first of `dirs` that holds a regular file matching one of
    // `nameFilters` (wildcards, case ignored); empty when none does.
    static QString findMountPointWithFiles(const QStringList &dirs, const QStringList &nameFilters);
};
