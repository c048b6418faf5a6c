#pragma once
// The tree every copy and read of a bundle stays inside: the image's mount
// point, or, for a bundle in a folder, that folder itself.
#include <QString>

inline QString bundleTree(const QString &treeRoot, const QString &folder)
{
    return treeRoot.isEmpty() ? folder : treeRoot;
}
