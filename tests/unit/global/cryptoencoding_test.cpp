// Hex and Base64 texts (RFC 4648 vectors), the scrambler and the instance locks.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include "globaltesthelpers.h"

using globaltest::countLogLines;

namespace {

// The length goes in as a byte count and comes back as the number of hex characters. The "<null>"
// text keeps a refused call apart from a valid empty result.
QByteArray hexOf(const QByteArray &bytes)
{
    size_t len = size_t(bytes.size());
    std::unique_ptr<char[]> hex(CGlobal::bytesToHex(reinterpret_cast<const unsigned char *>(bytes.constData()), &len));
    return hex ? QByteArray(hex.get(), int(len)) : QByteArray("<null>");
}

// Here the length goes in as characters and comes back as bytes, which is needed because decoded
// data may contain zero bytes.
QByteArray bytesOf(const QByteArray &hex)
{
    size_t len = size_t(hex.size());
    std::unique_ptr<unsigned char[]> bytes(CGlobal::hexToBytes(hex.constData(), &len));
    return bytes ? QByteArray(reinterpret_cast<const char *>(bytes.get()), int(len)) : QByteArray("<null>");
}

// The encoder reports no length, so the result is read up to its terminator. Base64 text has no
// zero bytes, so nothing is cut off.
QByteArray encode64(const QByteArray &bytes)
{
    std::unique_ptr<char[]> text(
        CGlobal::base64Encode(reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size())));
    return text ? QByteArray(text.get()) : QByteArray("<null>");
}

// Leaves the output untouched when the decoder returns null.
bool decode64(const QByteArray &text, QByteArray *out)
{
    size_t len = 0;
    std::unique_ptr<unsigned char[]> bytes(CGlobal::base64Decode(text.constData(), size_t(text.size()), &len));
    if (!bytes)
        return false;
    *out = QByteArray(reinterpret_cast<const char *>(bytes.get()), int(len));
    return true;
}

// Reads the plain text up to its terminator, which is enough for the C strings that scrambleText
// takes.
QByteArray unscramble(const char *scrambled)
{
    std::unique_ptr<char[]> plain(CGlobal::unscrambleText(scrambled));
    return plain ? QByteArray(plain.get()) : QByteArray("<null>");
}

struct Vector
{
    const char *data, *base16, *base64;
};

// RFC 4648, section 10.
const Vector kRfcVectors[] = {
    {"", "", ""},
    {"f", "66", "Zg=="},
    {"fo", "666f", "Zm8="},
    {"foo", "666f6f", "Zm9v"},
    {"foob", "666f6f62", "Zm9vYg=="},
    {"fooba", "666f6f6261", "Zm9vYmE="},
    {"foobar", "666f6f626172", "Zm9vYmFy"},
};

TEST(CryptoHexTest, Rfc4648Base16Vectors)
{
    for (const Vector &v : kRfcVectors) {
        // Names the failing vector, which the loop would otherwise hide.
        SCOPED_TRACE(v.data);
        EXPECT_EQ(hexOf(v.data), QByteArray(v.base16));
        // The empty vector must give a non-null buffer of length 0, because a null result would
        // arrive as "<null>" and fail.
        EXPECT_EQ(bytesOf(v.base16), QByteArray(v.data));
        // Reading accepts both cases of the digits, although writing uses only lowercase.
        EXPECT_EQ(bytesOf(QByteArray(v.base16).toUpper()), QByteArray(v.data));
    }
}

TEST(CryptoHexTest, EveryByteIsWrittenInLowercaseAndReadBack)
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // All 256 values cover each digit in both positions as well as bytes above 127, where a signed
    // char could go wrong.
    const QByteArray hex = hexOf(all);
    EXPECT_EQ(hex, all.toHex());
    EXPECT_EQ(bytesOf(hex), all);
}

TEST(CryptoHexTest, OddLengthsAndForeignCharacters)
{
    EXPECT_EQ(bytesOf("A1"), QByteArray("\xa1", 1));
    // The foreign character counts as 0. The length is given explicitly because a string
    // constructor would stop at the zero byte.
    EXPECT_EQ(bytesOf("0g"), QByteArray("\x00", 1));
    // The last digit has no partner and is dropped: "abc" gives the single byte ab.
    EXPECT_EQ(bytesOf("abc"), QByteArray("\xab", 1));
    EXPECT_EQ(CGlobal::hexDigitValue('F'), 15);
    // A foreign character and '0' give the same value, so callers cannot detect bad input from the
    // result.
    EXPECT_EQ(CGlobal::hexDigitValue('z'), 0);
    EXPECT_EQ(CGlobal::hexDigitChar(10), 'a');
}

TEST(CryptoBase64Test, Rfc4648Base64Vectors)
{
    for (const Vector &v : kRfcVectors) {
        SCOPED_TRACE(v.data);
        QByteArray decoded;
        ASSERT_TRUE(decode64(v.base64, &decoded));
        EXPECT_EQ(decoded, QByteArray(v.data));
        // The encoder returns null for empty input, which the helper would report as "<null>",
        // while the decoder accepts the empty text.
        if (*v.data) {
            EXPECT_EQ(encode64(v.data), QByteArray(v.base64));
        }
    }
    EXPECT_EQ(CGlobal::base64Encode(reinterpret_cast<const unsigned char *>("x"), 0), nullptr);
}

TEST(CryptoBase64Test, BinaryRoundTripMatchesTheStandardAlphabet)
{
    QByteArray all;
    // Counting down puts the high values first, so even the short prefixes hold bytes with the top
    // bit set.
    for (int i = 0; i < 256; ++i)
        all.append(char(255 - i));
    // 37 leaves remainder 1 when divided by 3, so the lengths 1, 38, 75 and so on up to 223 go
    // through all three kinds of last group: two '=', one '=' and none.
    for (int n = 1; n <= all.size(); n += 37) {
        const QByteArray part = all.left(n);
        EXPECT_EQ(encode64(part), part.toBase64());
        QByteArray back;
        ASSERT_TRUE(decode64(part.toBase64(), &back));
        EXPECT_EQ(back, part);
    }
}

TEST(CryptoBase64Test, DecoderAcceptsLineBreaksAndTrailingBlanksOnly)
{
    struct Case
    {
        const char *text;
        bool valid;
        // Null for refused texts, where it is not read.
        const char *decoded;
    } cases[] = {
        {"Zm9v\nYmFy", true, "foobar"},
        {"Zm9v\r\nYmFy\r\n", true, "foobar"},
        {"Zm9v  \nYmFy", true, "foobar"},
        {"Zm9vYmFy   ", true, "foobar"},
        {"Zg==\n", true, "f"},
        {"Zm9v YmFy", false, nullptr},  // blank inside a line
        {" Zm9v", false, nullptr},      // leading blank
        {"Zm9v\rYmFy", false, nullptr}, // lone CR
        {"Zm9v!", false, nullptr},      // outside the alphabet
        {"Zm9v\tYmFy", false, nullptr},
        {"Zg===", false, nullptr},  // more than two '='
        {"Zm=9", false, nullptr},   // alphabet character after '='
        {"Zg=", false, nullptr},    // incomplete group
        {"Zm9vY", false, nullptr},  // incomplete group
        {"Z===", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QByteArray out;
        EXPECT_EQ(decode64(c.text, &out), c.valid);
        if (c.valid) {
            EXPECT_EQ(out, QByteArray(c.decoded));
        }
    }
}

TEST(CryptoBase64Test, IntoFormsReportTheSizeTheyNeed)
{
    // An array without a terminator, so the encoder has to rely on the length it is given.
    const unsigned char data[] = {'f', 'o', 'o', 'b'};
    size_t needed = 0;
    // A return of 1 means the buffer is too small. A null buffer of size 0 is the way to ask for
    // the size.
    EXPECT_EQ(CGlobal::base64EncodeInto(data, 4, nullptr, 0, &needed), 1);
    EXPECT_EQ(needed, 9u); // 4 * ceil(4 / 3) + 1
    // Room for the 8 characters but not for the terminator.
    char small[8];
    EXPECT_EQ(CGlobal::base64EncodeInto(data, 4, small, sizeof small, &needed), 1);
    char exact[9];
    ASSERT_EQ(CGlobal::base64EncodeInto(data, 4, exact, sizeof exact, &needed), 0);
    EXPECT_STREQ(exact, "Zm9vYg==");

    unsigned char out[4];
    EXPECT_EQ(CGlobal::base64DecodeInto("Zm9vYg==", 8, nullptr, 0, &needed), 1);
    // Decoded data gets no terminator, so the size is exactly the number of bytes.
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(CGlobal::base64DecodeInto("Zm9vYg==", 8, out, 3, &needed), 1);
    ASSERT_EQ(CGlobal::base64DecodeInto("Zm9vYg==", 8, out, sizeof out, &needed), 0);
    EXPECT_EQ(std::memcmp(out, data, 4), 0);
    // Invalid text gives -1, which callers must tell apart from the 1 for a small buffer, since a
    // larger buffer would not help.
    EXPECT_EQ(CGlobal::base64DecodeInto("Zm9v!", 5, out, sizeof out, &needed), -1);
}

TEST(CryptoScrambleTest, RoundTripsAndUsesFreshMasks)
{
    // Lengths from 1 to 34 bytes, with a blank and multi-byte characters among them.
    for (const char *text : {"a", "admin", "p@ss w0rd!", "\xc3\xa4\xc3\xb6\xc3\xbc", "0123456789abcdef0123456789abcdef01"}) {
        SCOPED_TRACE(text);
        std::unique_ptr<char[]> one(CGlobal::scrambleText(text));
        std::unique_ptr<char[]> two(CGlobal::scrambleText(text));
        ASSERT_TRUE(one && two);
        // Scrambling the same text again gives another result, so scrambled texts cannot be
        // compared to see whether their plain texts are equal.
        EXPECT_STRNE(one.get(), two.get());
        QByteArray block;
        ASSERT_TRUE(decode64(one.get(), &block));
        // The scrambled block is always 8 bytes longer than the text: "admin" has 5 bytes and
        // gives 13.
        EXPECT_EQ(size_t(block.size()), std::strlen(text) + 8);
        EXPECT_EQ(unscramble(one.get()), QByteArray(text));
        EXPECT_EQ(unscramble(two.get()), QByteArray(text));
    }
}

TEST(CryptoScrambleTest, RefusesEmptyShortAndInvalidInput)
{
    EXPECT_EQ(CGlobal::scrambleText(nullptr), nullptr);
    EXPECT_EQ(CGlobal::scrambleText(""), nullptr);
    EXPECT_EQ(CGlobal::unscrambleText(nullptr), nullptr);
    // Valid Base64, but shorter than the 8 bytes that are added to each text.
    EXPECT_EQ(unscramble("AAAAAAA="), QByteArray("<null>")); // 5 bytes
    EXPECT_EQ(unscramble("not base64!"), QByteArray("<null>"));
}

TEST(CryptoScrambleTest, DetectsTamperingAtEveryPosition)
{
    std::unique_ptr<char[]> scrambled(CGlobal::scrambleText("controller-password"));
    ASSERT_TRUE(scrambled);
    const QByteArray original(scrambled.get());
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Stops at the first '=', which carries no data to tamper with.
    for (int i = 0; i < original.size() && original.at(i) != '='; ++i) {
        // Flip the highest of the character's six bits, which is always a data bit.
        const int value = int(std::strchr(alphabet, original.at(i)) - alphabet);
        QByteArray tampered = original;
        // Flipping the bit of value 32 keeps the index within 0 to 63, so the text stays valid
        // Base64 and the refusal must come from the content. For example 'A', index 0, becomes
        // 'g', index 32.
        tampered[i] = alphabet[value ^ 32];
        EXPECT_EQ(unscramble(tampered.constData()), QByteArray("<null>")) << "position " << i;
    }
}

TEST(CryptoScrambleTest, RandomMaskBytesAreNeverZero)
{
    // If zero were as likely as any other byte value, the chance of 5000 draws without one would
    // be about 3 in a billion, so a missing exclusion is almost certain to be noticed.
    for (int i = 0; i < 5000; ++i)
        ASSERT_NE(CGlobal::nonZeroRandom() & 0xff, 0);
}

// Gives each test an application directory of its own, since that is where the lock files are
// created.
class CryptoLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        ASSERT_TRUE(m_dir.isValid());
        CGlobal::s_appDir = QDir(m_dir.path());
    }
    // An empty path makes QDir use the current directory, so later tests do not point at the
    // deleted temporary one.
    void TearDown() override { CGlobal::s_appDir = QDir(QString()); }

    // Whether another process could take a write lock on the file.
    static bool lockableElsewhere(const QString &path)
    {
        // A process never conflicts with its own record locks, and a forked child does not inherit
        // them, so only a child can give a true answer.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
            struct flock fl;
            // Zero for start and length makes the lock cover the whole file.
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // Leaves at once without running exit handlers or destructors, which belong to the
            // parent. A file that cannot be opened counts as not lockable.
            _exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal also counts as not lockable.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    QTemporaryDir m_dir{QStringLiteral("/tmp/cryptolock-XXXXXX")};
};

TEST_F(CryptoLockTest, LocksAreHeldForTheProcessAndTakenOnce)
{
    const struct
    {
        // The argument of lockFileForConcurrency: 1 takes the on-demand lock, 0 the service lock.
        int kind;
        const char *file, *message;
    } cases[] = {{1, "ondemand.lock", "Locked the on demand file lock="}, {0, "service.lock", "Locked the service file lock="}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = m_dir.filePath(QLatin1String(c.file));
        ASSERT_EQ(CGlobal::lockFileForConcurrency(c.kind), 0);
        // Other users may neither read nor write the lock file. The group bits are not checked.
        EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther), QFileDevice::Permissions());
        EXPECT_FALSE(lockableElsewhere(path));
        // Taking it again must not drop the lock.
        EXPECT_EQ(CGlobal::lockFileForConcurrency(c.kind), 0);
        // With ordinary record locks, closing any descriptor of the file releases the process's
        // lock, so a second call that opened and closed the file again would lose it.
        EXPECT_FALSE(lockableElsewhere(path));
        // Still one message after two calls, because the repeated call does not report a new lock.
        EXPECT_EQ(countLogLines(LOG_INFO, QLatin1String(c.message) + path), 1);
    }
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Inside the Ondemand lock attempt")), 2);
}

// The lock answers 1 while another process holds it. A process that took a
// lock keeps it for its whole life, so the asking side is a fresh copy of this
// binary, which runs CryptoLockChild alone.
const char *const kLockChildEnv = "SYSTEST_LOCK_CHILD_DIR";

TEST(CryptoLockChild, LocksHeldElsewhereAreRefused)
{
    const QByteArray dir = qgetenv(kLockChildEnv);
    // In a normal run of the whole binary the variable is not set and there is no holder to test
    // against.
    if (dir.isEmpty())
        GTEST_SKIP() << "started by CryptoLockTest.LockHeldByAnotherProcessIsRefused only";
    globaltest::startLog();
    CGlobal::s_appDir = QDir(QString::fromLocal8Bit(dir));
    // Refusal is a return value of 1 with an error in the log. The call does not wait for the
    // holder.
    EXPECT_EQ(CGlobal::lockFileForConcurrency(1), 1);
    EXPECT_EQ(CGlobal::lockFileForConcurrency(0), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Could not lock ondemand lock file=%1/ondemand.lock")
                                           .arg(QString::fromLocal8Bit(dir))), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Could not lock service lock file=%1/service.lock")
                                           .arg(QString::fromLocal8Bit(dir))), 1);
}

TEST_F(CryptoLockTest, LockHeldByAnotherProcessIsRefused)
{
    // The holder takes both locks and keeps them until its pipe closes.
    int ready[2];
    // The ready pipe carries the holder's answer to the parent. The release pipe carries no data;
    // closing it is the signal to stop.
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Only system calls after the fork: this process has threads.
    const QByteArray paths[] = {QFile::encodeName(m_dir.filePath(QStringLiteral("ondemand.lock"))),
                                QFile::encodeName(m_dir.filePath(QStringLiteral("service.lock")))};
    // Both sides close the pipe ends they do not use. If the holder kept its copy of the write end
    // of release, its read would never see the end of the pipe and it would hang.
    const pid_t holder = fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        bool ok = true;
        for (const QByteArray &path : paths) {
            // Creates the files, since nothing has taken a lock in this directory yet.
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
            struct flock fl;
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // Once one step fails, the remaining locks are not tried and the answer becomes 'n'.
            ok = ok && fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
        }
        const char answer = ok ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        // Blocks until the parent closes its end, which keeps the descriptors open and the locks
        // held in the meantime.
        char byte;
        (void)!::read(release[0], &byte, 1);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char answer = 0;
    // Waits until the locks are in place before the copy starts. If the holder dies early, the
    // read returns 0 instead of blocking, because the parent has closed its own write end.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');

    // The copy enters a namespace of its own; the lock directory stays visible.
    qputenv(kLockChildEnv, QFile::encodeName(m_dir.path()));
    qputenv("VEK_HERMETIC_KEEP", QFile::encodeName(m_dir.path()));
    QByteArray out, err;
    // The result is checked only after the holder has been released and collected, so a failing
    // copy does not leave the holder behind.
    const int rc = vektest::runProgram(QCoreApplication::applicationFilePath(),
                                       {QStringLiteral("--gtest_filter=CryptoLockChild.*")}, &out, &err);
    // Otherwise a later CryptoLockChild in this process would run instead of being skipped.
    qunsetenv(kLockChildEnv);
    qunsetenv("VEK_HERMETIC_KEEP");
    // A command sees the service's lock held by another process.
    EXPECT_TRUE(CGlobal::isServiceLockHeld());
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    // The locks disappear when the holder exits, so the next check must come after this wait or it
    // could still see them.
    waitpid(holder, &status, 0);
    EXPECT_FALSE(CGlobal::isServiceLockHeld());
    EXPECT_EQ(rc, 0) << out.constData() << err.constData();
    // A run in which the test was skipped or the filter matched nothing also exits with 0, so the
    // count of passed tests is checked as well.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.constData();
}

// Commands hold the on-demand lock shared; a recovery takes it whole only
// while no other command holds it, and a command starting meanwhile waits.
// Open file description locks conflict within one process too, so a second
// descriptor here plays the other command.
TEST_F(CryptoLockTest, RecoveryTakesTheOnDemandLockOnlyWhileNoOtherCommandHoldsIt)
{
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("ondemand.lock")));
    // Returns a descriptor that holds the shared lock until it is closed, or -1 if the lock is
    // refused.
    auto otherCommand = [&path]() {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock fl;
        // Open file description locks require l_pid to be 0, so the clearing is needed for more
        // than the range.
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    };
    // No lock file exists yet, and that counts as not held.
    EXPECT_FALSE(CGlobal::isOnDemandLockHeld());
    int other = otherCommand();
    ASSERT_GE(other, 0);
    EXPECT_TRUE(CGlobal::isOnDemandLockHeld());
    // Shared holds can coexist, so this succeeds beside the other command, while the exclusive
    // lock in the next step cannot.
    ASSERT_TRUE(CGlobal::holdOnDemandLock(0));
    EXPECT_FALSE(CGlobal::beginRecoveryLock());
    ::close(other);
    // This process's own hold is not another command.
    EXPECT_FALSE(CGlobal::isOnDemandLockHeld());
    ASSERT_TRUE(CGlobal::beginRecoveryLock());
    // The recovery now holds the lock exclusively, so even a shared request is refused.
    EXPECT_LT(otherCommand(), 0);
    CGlobal::endRecoveryLock();
    // Ending the recovery lets other commands in again, and the one that enters here blocks the
    // next recovery.
    other = otherCommand();
    EXPECT_GE(other, 0);
    EXPECT_FALSE(CGlobal::beginRecoveryLock());
    ::close(other);
}

TEST_F(CryptoLockTest, MissingApplicationDirectoryAndReleases)
{
    // The directory is never created, so there is no place for a lock file.
    CGlobal::s_appDir = QDir(m_dir.filePath(QStringLiteral("gone")));
    EXPECT_EQ(CGlobal::lockFileForConcurrency(1), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to get temp path")), 1);
    // No lock was taken in this test, and 2 and -1 name neither of the two locks, yet the release
    // reports 0 each time.
    for (int kind : {0, 1, 2, -1})
        EXPECT_EQ(CGlobal::releaseLockFile(kind), 0);
}

} // namespace
