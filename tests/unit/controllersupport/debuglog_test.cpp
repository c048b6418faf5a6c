// The library's debug log: silent until opened, configured from the
// environment, banner and records under a fixed clock, and a safe open of its
// file in /tmp.
#include "support/debuglog.h"

#include "fakelibclock.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivsrv;

namespace {

// Sets or clears environment variables for one test and puts them back.
class EnvGuard
{
public:
    // Restores in reverse order. When a variable was set twice, as by SetUp and then by the test,
    // the oldest entry is applied last and the original value wins.
    ~EnvGuard()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second.first)
                ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    // A null value clears the variable.
    void set(const char *name, const char *value)
    {
        const char *old = std::getenv(name);
        // The old value is copied before the change because setenv may invalidate the pointer from
        // getenv. The bool tells a variable that was unset from one that was empty.
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

class DebugLogTest : public ::testing::Test
{
protected:
    // Clears both variables so that the environment of whoever runs the tests cannot choose the
    // path or the level. The log file itself is not created here.
    void SetUp() override
    {
        env.set("BRELDEBUGLOG", nullptr);
        env.set("BRELDEBUGLEVEL", nullptr);
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("debug.log").toStdString();
    }
    // The log is state of the whole process, so it is closed even when an ASSERT left the test
    // early. This runs before the members are destroyed, hence before the directory is removed and
    // the environment restored.
    void TearDown() override { DebugLogClose(); }
    std::string contents() const { return vektest::readFile(QString::fromStdString(path)).toStdString(); }

    EnvGuard env;
    QTemporaryDir dir;
    std::string path;
};

} // namespace

TEST_F(DebugLogTest, SilentUntilOpened)
{
    env.set("BRELDEBUGLOG", path.c_str());
    // Setting the variable is not enough to start the log: without DebugLogOpen neither the level
    // check nor a print may create the file.
    DebugLogClose();
    EXPECT_FALSE(DebugLogEnabled(DebugLevelError));
    DebugLogPrint("never written\n");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
}

TEST_F(DebugLogTest, BannerAndRecordUnderFixedClock)
{
    vektest::FakeLibClock clock;
    clock.setWallTime(1700000000, 123456789); // 2023-11-14 22:13:20.123 UTC
    DebugLogOpen(nullptr, path.c_str(), "Channel Trace");
    ASSERT_TRUE(DebugLogEnabled(DebugLevelInfo));
    BREL_LOG(DebugLevelInfo, "PaskClose: Closed CHANNEL %d", 7);
    DebugLogClose();

    // The banner uses the ctime form, which follows the local time zone and brings its own
    // newline; that is why the closing rule follows it directly. The record's time is fixed text,
    // with 123456789 ns cut to .123.
    const time_t when = 1700000000;
    char ctimeText[64];
    ::ctime_r(&when, ctimeText);
    const std::string rule(79, '-');
    const std::string expected = rule + "\n\n\t\tChannel Trace\n\n\t\t" + ctimeText + rule + "\n"
                                 + "2023/11/14 22:13:20.123 PaskClose: Closed CHANNEL 7\n" + "\n";
    EXPECT_EQ(contents(), expected);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions: owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLogTest, NullPathVariableWinsOverOpen)
{
    // The words are matched without regard to case. Each of these values must keep the log off
    // although a usable path is passed to the open.
    for (const char *value : {"null", "NULL", "none", "Nul", "/dev/null"}) {
        env.set("BRELDEBUGLOG", value);
        DebugLogOpen(nullptr, path.c_str(), nullptr);
        EXPECT_FALSE(DebugLogEnabled(DebugLevelError)) << value;
        DebugLogPrint("dropped\n");
        DebugLogClose();
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path))) << value;
    }
    // Any other value is the path.
    const std::string other = dir.filePath("other.log").toStdString();
    // The variable also beats the path argument when it names a real file, so only other.log may
    // appear.
    env.set("BRELDEBUGLOG", other.c_str());
    DebugLogOpen(nullptr, path.c_str(), nullptr);
    DebugLogPrint("here\n");
    DebugLogClose();
    EXPECT_TRUE(QFile::exists(QString::fromStdString(other)));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
}

TEST_F(DebugLogTest, LevelVariableAndCategories)
{
    // Level names work as a letter or a word, in either case. Unset and the unknown "x" both give
    // 15. Numbers are taken as they are up to 15 at least; 18 gives 2, which is what its low four
    // bits hold.
    const struct {
        const char *value;
        int level;
    } cases[] = {
        {nullptr, 15}, {"E", 2}, {"warn", 4}, {"t", 6}, {"Info", 8}, {"S", 10}, {"x", 15}, {"12", 12}, {"18", 2},
    };
    for (const auto &c : cases) {
        env.set("BRELDEBUGLEVEL", c.value);
        DebugLogOpen(nullptr, path.c_str(), nullptr);
        // DebugLogSetLevel returns the previous level, so setting the expected value again reads
        // the level without changing it.
        EXPECT_EQ(DebugLogSetLevel(5, c.level), c.level) << (c.value ? c.value : "(unset)");
        DebugLogClose();
    }

    env.set("BRELDEBUGLEVEL", "I");
    DebugLogOpen(nullptr, path.c_str(), nullptr);
    EXPECT_TRUE(DebugLogEnabled(DebugLevelInfo));
    EXPECT_FALSE(DebugLogEnabled(DebugLevelTrace));
    // Returns the 8 that "I" had set and raises category 3 alone. The category sits above the low
    // eight bits of the argument, so (3 << 8) passes for trace while (4 << 8) still does not.
    EXPECT_EQ(DebugLogSetLevel(3, 15), 8);
    EXPECT_TRUE(DebugLogEnabled((3 << 8) | DebugLevelTrace));
    EXPECT_FALSE(DebugLogEnabled((4 << 8) | DebugLevelTrace));
    // Category -1 reaches category 3 as well and returns 0 instead of an old level. Level 1 is too
    // low even for errors.
    EXPECT_EQ(DebugLogSetLevel(-1, 1), 0);
    EXPECT_FALSE(DebugLogEnabled((3 << 8) | DebugLevelError));
}

TEST_F(DebugLogTest, PrefixTagOnlyAtTheDefaultPath)
{
    vektest::FakeLibClock clock;
    // The tag "ZED" has a variable of its own, which SetUp does not clear.
    env.set("ZEDDEBUGLOG", nullptr);
    ::unlink(kDebugLogDefaultPath);
    DebugLogOpen("ZED", nullptr, nullptr);
    DebugLogPrint("tagged\n");
    DebugLogClose();
    EXPECT_NE(vektest::readFile(kDebugLogDefaultPath).indexOf(" <ZED> tagged\n"), -1);
    ::unlink(kDebugLogDefaultPath);

    // Same tag, but with an explicit path: the record must come out without it.
    DebugLogOpen("ZED", path.c_str(), nullptr);
    DebugLogPrint("plain\n");
    DebugLogClose();
    const std::string text = contents();
    EXPECT_NE(text.find(" plain\n"), std::string::npos);
    EXPECT_EQ(text.find("<ZED>"), std::string::npos);
}

TEST_F(DebugLogTest, NeverFollowsLinksNorAppendsToOtherUsersFiles)
{
    // A planted link at the log path must not redirect the records.
    const std::string target = dir.filePath("victim").toStdString();
    ASSERT_TRUE(vektest::writeFile(QString::fromStdString(target), "keep"));
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // Capturing starts before the open, so the message is seen whichever call reports it. The
    // exact comparison below allows just one message for the two prints.
    testing::internal::CaptureStderr();
    DebugLogOpen(nullptr, path.c_str(), nullptr);
    DebugLogPrint("first\n");
    DebugLogPrint("second\n"); // no second attempt after the failure
    DebugLogClose();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open log file: " + path + "\n");
    EXPECT_EQ(vektest::readFile(QString::fromStdString(target)), QByteArray("keep"));

    // A file of another user at the path is left alone.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(vektest::writeFile(QString::fromStdString(path), "theirs"));
    // Giving a file away needs root on Linux, so this step fails for an ordinary user. Root could
    // write to the file regardless of its mode, so it stays intact only if the library checks the
    // owner itself.
    ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 4242, ::getegid()), 0);
    testing::internal::CaptureStderr();
    DebugLogOpen(nullptr, path.c_str(), nullptr);
    DebugLogPrint("mine\n");
    DebugLogClose();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(contents(), "theirs");
}

TEST_F(DebugLogTest, HexDumpLines)
{
    vektest::FakeLibClock clock;
    DebugLogOpen(nullptr, path.c_str(), nullptr);
    // The initializer names six bytes and the other ten are zero. A full line has a hyphen between
    // the eighth and ninth byte, and bytes that do not print show as dots.
    const unsigned char ping[16] = {0x10, 0x00, 0xEE, 0xFF, 0xFF, 0x0F};
    DebugLogHexDump(ping, sizeof ping);
    DebugLogClose();
    EXPECT_NE(contents().find(" 0000:  10 00 EE FF FF 0F 00 00-00 00 00 00 00 00 00 00  ................\n"),
              std::string::npos);
}
