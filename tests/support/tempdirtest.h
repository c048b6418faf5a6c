#pragma once
// A test case with its own scratch directory and small helpers to fill it.
#include "testhelpers.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace vektest {

class TempDirTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    std::string path(const char *name) const { return dir.filePath(name).toStdString(); }
    // Writes `content` to `name` in the directory; its path.
    std::string make(const char *name, const std::string &content) const
    {
        const std::string p = path(name);
        EXPECT_TRUE(vektest::writeFile(QString::fromStdString(p), QByteArray::fromStdString(content)));
        return p;
    }

    QTemporaryDir dir;
};

} // namespace vektest
