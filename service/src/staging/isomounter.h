#pragma once
// CISOMounter: the content of a disk image behind a URL made reachable as a
// local directory. The image is inserted into the controller's virtual media,
// the host is given time to notice it, and its content is found either at a
// mount point the host made by itself or at the controller's new virtual
// DVD-ROM device, which the mounter then mounts at "/media/kivvekvmediaiso".
// One insert per mountISO call: retrying is the caller's business.
//
// Also the mount listing; the search of the mounted USB media for given files
// (offline media) comes from CUsbMedia, so CISOMounter::findUsbMountPoints and
// its kin stay callable by that name.
#include <QString>
#include <QStringList>

#include "media/usbmedia.h"

class CNYRAdapter;

class CISOMounter : public CUsbMedia
{
public:
    // The fixed values of the mounter.
    static constexpr int InsertWaitMs = 15000;      // after a successful insert
    static constexpr int LocalMountWaitMs = 5000;   // after the local mount of the DVD-ROM
    static constexpr int ListingTimeoutMs = 300000; // of the argument-less "mount"
    static constexpr int ResultVirtualMediaBusy = 29;
    static const char LocalMountPoint[];            // "/media/kivvekvmediaiso"
    static const char PackagesFolder[];             // "packages"
    static const char SwPackagesFolder[];           // "kiv/swpackages"

    // The first of the mount points' package folders that exists ("packages"
    // before "kiv/swpackages" on each); empty when none does. `mountPoint`,
    // when given, gets the mount point that holds it.
    static QString findPackagesFolder(const QStringList &mountPoints, QString *mountPoint = nullptr);

    // `adapter` is not owned and outlives the mounter.
    explicit CISOMounter(CNYRAdapter *adapter);
    // Releases the lists; neither ejects nor unmounts.
    ~CISOMounter();
    CISOMounter(const CISOMounter &) = delete;
    CISOMounter &operator=(const CISOMounter &) = delete;

    // Inserts the image into the virtual media of `deviceType` ("DVD" or
    // "Floppy", handed to the adapter unchanged) and finds its content. 0:
    // reachable, `newPaths` holds the new mount points (the caller looks
    // for its files there). 29: the controller's virtual media is busy
    // (nothing inserted). Anything else: failure, and nothing stays
    // inserted.
    int mountISO(const QString &imageUrl, QStringList &newPaths, const QString &deviceType);
    // Unmounts "/media/kivvekvmediaiso" when any earlier mountISO on this
    // object mounted it (that result is not used), then ejects the image of
    // `deviceType`; the adapter's eject result (0 success).
    int dismountISO(const QString &deviceType);
    // Every mount of the virtual DVD is recorded by its mount id and source
    // ("mediamounts.dat" beside the instance locks). Unmounts, from the top
    // of "/media/kivvekvmediaiso" down, the recorded mounts that are still
    // there (a run cut short left them); stops at the first that is not the
    // agent's. The mount before a new one runs it, and so does dismountISO.
    static void dismountLeftovers();
    // Counts and appends the host's current mount points (the list is not
    // cleared): the third field, at single blanks, of each line of "mount".
    void listMountPoints(int &count, QStringList &mountPoints);

private:
    // Ejects the image after a failure; the failure's result is returned.
    int ejectAfterFailure(const QString &deviceType, int result);
    // The new CD-ROM devices of the controller's virtual media.
    int mountVirtualDvd(const QStringList &devicesBefore, QStringList &newPaths, const QString &deviceType);

    CNYRAdapter *adapter;
    qint32 countBefore;
    qint32 countAfter;
    QStringList mountPointsBefore;
    QStringList mountPointsAfter;
    bool localMounted;
};
