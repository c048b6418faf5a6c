/*
 * Confirms that /vmfs is the hermetic namespace's tmpfs; a failed statfs counts as no.
 */
#include "smbiosfixture.h"

#include "hermetic.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace smbiostest {

bool deviceOnPrivateTmpfs()
{
    struct statfs fs;
    return vektest::insideHermeticNamespace() && ::statfs("/vmfs", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

} // namespace smbiostest
