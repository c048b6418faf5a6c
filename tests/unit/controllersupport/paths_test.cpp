// Path texts: split, base names and extensions, joining and normalising.
#include "support/paths.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace kivsrv;

TEST(LibPathsTest, SplitsIntoDirectoryAndName)
{
    struct Case
    {
        const char *path;
        const char *directory;
        const char *name;
        const char *base;
        const char *extension;
    } cases[] = {
        {"/", "/", "", "", ""},
        {"/etc/aro-ca.pem", "/etc/", "aro-ca.pem", "aro-ca", "pem"},
        {"/opt/vek/", "/opt/vek/", "", "", ""},
        {"name.tar.gz", "", "name.tar.gz", "name.tar", "gz"},
        {"/home/u/.profile", "/home/u/", ".profile", "", "profile"},
        {"/a.d/file", "/a.d/", "file", "file", ""},
        {"dir/.a.b", "dir/", ".a.b", ".a", "b"},
        {"", "", "", "", ""},
    };
    for (const auto &c : cases) {
        CountedString directory("stale");
        CountedString name("stale");
        SplitPath(c.path, &directory, &name);
        EXPECT_STREQ(directory.c_str(), c.directory) << c.path;
        EXPECT_STREQ(name.c_str(), c.name) << c.path;
        EXPECT_STREQ(GetDirectoryPart(c.path).c_str(), c.directory) << c.path;
        EXPECT_STREQ(GetFileName(c.path).c_str(), c.name) << c.path;
        EXPECT_STREQ(GetBaseName(c.path).c_str(), c.base) << c.path;
        EXPECT_STREQ(GetExtension(c.path).c_str(), c.extension) << c.path;
    }
    CountedString name;
    SplitPath("/x/y", nullptr, &name);
    EXPECT_STREQ(name.c_str(), "y");
}

TEST(LibPathsTest, Extensions)
{
    struct Case
    {
        const char *path;
        const char *extension;
        bool has;
        const char *changed;
    } cases[] = {
        {"/etc/key.pem", "der", true, "/etc/key.der"},
        {"/etc/key.pem", ".der", true, "/etc/key.der"},
        {"/etc/key.pem", "", true, "/etc/key"},
        {"/etc/key.pem", ".", true, "/etc/key."},
        {"/opt.d/key", "pem", false, "/opt.d/key.pem"}, // the directory's dot stays
        {"c:key", "pem", false, "c:key.pem"},
        {"dir\\key", "pem", false, "dir\\key.pem"},
        {"key", nullptr, false, "key"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HasExtension(c.path), c.has) << c.path;
        EXPECT_STREQ(ChangeExtension(c.path, c.extension).c_str(), c.changed) << c.path;
    }
}

TEST(LibPathsTest, FindLastOfClampsItsStart)
{
    const CountedString text("a/b.c/d");
    EXPECT_EQ(FindLastOf(text, "/"), 5u);
    EXPECT_EQ(FindLastOf(text, "/", 4), 1u);
    EXPECT_EQ(FindLastOf(text, "a", 0), 0u);
    EXPECT_EQ(FindLastOf(text, "x"), CountedString::npos);
    EXPECT_EQ(FindLastOf(CountedString(), "/"), CountedString::npos);
    EXPECT_TRUE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("x/"));
}

TEST(LibPathsTest, JoinStartsAtTheLastAbsolutePart)
{
    struct Case
    {
        std::vector<const char *> parts;
        const char *joined;
    } cases[] = {
        {{"rel", "/abs", "more"}, "/abs/more"},
        {{"/a", "b", "/c", "d"}, "/c/d"},
        {{"a", "", nullptr, "b"}, "a/b"},
        {{"a/", "b"}, "a/b"},
        {{"c:", "b"}, "c:b"},
        {{"a\\", "b"}, "a\\b"},
        {{"", "b"}, "b"},
        {{"/"}, "/"},
        {{}, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(JoinPath(c.parts.size(), c.parts.data()).c_str(), c.joined) << c.joined;
    EXPECT_STREQ(JoinPath("/opt/vek", "vital").c_str(), "/opt/vek/vital");
    EXPECT_STREQ(JoinWithCurrentDirectory("x").c_str(), "./x");
}

TEST(LibPathsTest, AbsoluteAndNormal)
{
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir("/tmp"), 0);
    struct Case
    {
        const char *path;
        const char *normal;
    } cases[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../../..", "/"},     {"/../x", "/x"}, {"/", "/"},
        {"x/../y", "/tmp/y"},     {".", "/tmp"},             {"..", "/"},    {"/a/.b/..c", "/a/.b/..c"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(NormalizePath(c.path).c_str(), c.normal) << c.path;
    EXPECT_STREQ(MakeAbsolutePath("k.pem").c_str(), "/tmp/k.pem");
    EXPECT_STREQ(MakeAbsolutePath("/k.pem").c_str(), "/k.pem");
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(LibPathsTest, EraseAndAppend)
{
    CountedString text("abcdef");
    EraseText(&text, 1, 2);
    EXPECT_STREQ(text.c_str(), "adef");
    EraseText(&text, 2, 100);
    EXPECT_STREQ(text.c_str(), "ad");
    EraseText(&text, 5, 1);
    EXPECT_STREQ(text.c_str(), "ad");
    AppendText(&text, "xyz");
    AppendText(&text, nullptr);
    EXPECT_STREQ(text.c_str(), "adxyz");
    EXPECT_EQ(text.size(), 5u);
}
