#pragma once
// CISOMounter: the bundle media on the host. For now only the search of the
// mounted USB file systems that the high-security offline forms use.
#include <QString>
#include <QStringList>

class CISOMounter
{
public:
    // Lists the mount points of the mounted USB file systems (third field of
    // each line of the `mount` listing that mentions "usb"; `mount` runs
    // with an argument list, its output read from the pipe). False, with
    // INFO "No mount points available for usb", when there is none. Else
    // true, and `mountPoint` is the first one, in listing order, whose top
    // directory holds a file named in `fileNames` (empty when none does).
    static bool findUsbMountPoints(QString &mountPoint, const QStringList &fileNames);

    // The program that lists the mounts ("mount", found on PATH).
    static QString s_mountProgram;
};
