// Capped whole-file and line readers, key=value lines, listing and
// temporary names, against real files, a pipe and procfs.
#include "support/files.h"

#include "tempdirtest.h"
#include "testhelpers.h"

#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kivsrv;

namespace {

class LibFilesTest : public vektest::TempDirTest
{
protected:
    // ftruncate sets the size without writing any data, so files at the size limit take hardly any
    // disk space. They read back as zeros.
    std::string sparse(const char *name, off_t size) const
    {
        const std::string p = path(name);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return p;
    }
};

// Builds the string from the counted size, so zero bytes inside the data are kept.
std::string contents(const FileBuffer &buffer)
{
    return std::string(reinterpret_cast<const char *>(buffer.data.data), buffer.data.size);
}

// Feeds `size` bytes into a new pipe at `path` from a thread of its own.
// The reader may close early: the writer then stops (SIGPIPE is held back
// on its thread only).
std::thread feedFifo(const std::string &path, size_t size)
{
    // The pipe has to exist before the thread starts and before the caller opens it, or either
    // open could fail.
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Path and size are captured by value because the thread outlives this call. The caller must
    // join the returned thread before it is destroyed or assigned to.
    return std::thread([path, size] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        // Blocks until a reader opens the other end, which is why the writer needs its own thread.
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        std::string chunk(1 << 16, 'x');
        for (size_t left = size; left > 0;) {
            const size_t n = std::min(left, chunk.size());
            // With SIGPIPE blocked, writing to a pipe whose reader has gone returns -1 and ends
            // the loop instead of killing the test process.
            const ssize_t written = ::write(fd, chunk.data(), n);
            if (written <= 0)
                break;
            // A write may take less than it was offered, so only the bytes that went out are
            // subtracted.
            left -= static_cast<size_t>(written);
        }
        ::close(fd);
    });
}

} // namespace

TEST_F(LibFilesTest, WholeFileEndsInTwoZeros)
{
    FileBuffer buffer;
    ASSERT_TRUE(ReadWholeFile(&buffer, make("a", "key=value\n").c_str()));
    EXPECT_EQ(contents(buffer), "key=value\n");
    // The two zeros lie behind the data and are not counted in size, so the capacity must exceed
    // it by at least 2.
    EXPECT_GE(buffer.data.capacity, buffer.data.size + 2);
    EXPECT_EQ(buffer.data.data[buffer.data.size], 0);
    EXPECT_EQ(buffer.data.data[buffer.data.size + 1], 0);

    // The appended data starts where the old zeros were, and a new pair follows the total of 10 +
    // 4 bytes.
    ASSERT_TRUE(AppendWholeFile(&buffer, make("b", "more").c_str()));
    EXPECT_EQ(contents(buffer), "key=value\nmore");
    EXPECT_EQ(buffer.data.data[buffer.data.size + 1], 0);

    // A failed read empties; a failed append keeps what was there.
    EXPECT_FALSE(AppendWholeFile(&buffer, path("missing").c_str()));
    EXPECT_EQ(contents(buffer), "key=value\nmore");
    EXPECT_FALSE(ReadWholeFile(&buffer, path("missing").c_str()));
    EXPECT_EQ(buffer.data.size, 0u);
    EXPECT_FALSE(ReadWholeFile(&buffer, dir.path().toStdString().c_str())) << "a directory";

    // An empty file is a success: the size is 0 as after a failure, but the call returns true and
    // there is a buffer that starts with a zero.
    ASSERT_TRUE(ReadWholeFile(&buffer, make("empty", "").c_str()));
    EXPECT_EQ(buffer.data.size, 0u);
    ASSERT_NE(buffer.data.data, nullptr);
    EXPECT_EQ(buffer.data.data[0], 0);
}

TEST_F(LibFilesTest, OnlyReadModesOpen)
{
    const std::string p = make("keep", "precious");
    // "r+" can read but also write, so it is refused like the rest. "w" would cut the file to
    // nothing on opening, which the content check after the loop would show.
    for (const char *mode : {"w", "a", "r+", "wb", ""}) {
        FileBuffer buffer;
        buffer.mode = mode;
        EXPECT_FALSE(ReadWholeFile(&buffer, p.c_str())) << mode;
    }
    EXPECT_EQ(vektest::readFile(QString::fromStdString(p)), "precious");
    FileBuffer text;
    text.mode = "r";
    EXPECT_TRUE(ReadWholeFile(&text, p.c_str()));
}

TEST_F(LibFilesTest, SixtyFourMebibytesAndNotOneByteMore)
{
    FileBuffer buffer;
    ASSERT_TRUE(ReadWholeFile(&buffer, sparse("limit", kMaxWholeFileSize).c_str()));
    EXPECT_EQ(buffer.data.size, kMaxWholeFileSize);
    EXPECT_EQ(buffer.data.data[buffer.data.size + 1], 0);
    // The buffer still holds the full-size file from before; the refused read must empty it.
    EXPECT_FALSE(ReadWholeFile(&buffer, sparse("over", kMaxWholeFileSize + 1).c_str()));
    EXPECT_EQ(buffer.data.size, 0u);

    // The limit holds for the total of an append.
    ASSERT_TRUE(ReadWholeFile(&buffer, make("small", "12").c_str()));
    // 2 bytes plus the limit less 1 is one too many, so the old contents stay. With the limit less
    // 2 the total meets the limit exactly and is accepted.
    EXPECT_FALSE(AppendWholeFile(&buffer, sparse("rest", kMaxWholeFileSize - 1).c_str()));
    EXPECT_EQ(contents(buffer), "12");
    EXPECT_TRUE(AppendWholeFile(&buffer, sparse("fits", kMaxWholeFileSize - 2).c_str()));
    EXPECT_EQ(buffer.data.size, kMaxWholeFileSize);

    LineReader reader;
    // The line reader keeps to the same limit. "over" is the file that the sparse call above left
    // behind.
    EXPECT_FALSE(LineReaderOpen(&reader, path("over").c_str()));
    EXPECT_EQ(reader.start, nullptr);
}

TEST_F(LibFilesTest, FilesWithoutASizeAreCappedWhileRead)
{
    // A pipe reports no size: the cap applies to the bytes that come.
    const std::string fits = path("fits.fifo");
    std::thread writer = feedFifo(fits, kMaxWholeFileSize);
    FileBuffer buffer;
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole process.
    EXPECT_TRUE(ReadWholeFile(&buffer, fits.c_str()));
    writer.join();
    EXPECT_EQ(buffer.data.size, kMaxWholeFileSize);

    const std::string over = path("over.fifo");
    // Assigning to the thread object is allowed only because it was joined above.
    writer = feedFifo(over, kMaxWholeFileSize + 1);
    EXPECT_FALSE(ReadWholeFile(&buffer, over.c_str()));
    // This returns because the reader closes the pipe when it gives up, so a writer with bytes
    // left gets an error and stops.
    writer.join();
    EXPECT_EQ(buffer.data.size, 0u);

    // procfs files report size 0 and still have content.
    ASSERT_TRUE(ReadWholeFile(&buffer, "/proc/self/status"));
    EXPECT_NE(contents(buffer).find("Pid:"), std::string::npos);
}

TEST_F(LibFilesTest, LinesWithoutTheirEnds)
{
    LineReader reader;
    ASSERT_TRUE(LineReaderOpen(&reader, make("lines", "one\r\ntwo\n\nthree\r\r\nlast").c_str()));
    std::vector<std::string> lines;
    // A blank line comes back as an empty string and only the end as null, so the loop does not
    // stop at the gap after "two". Every CR before the LF goes, as "three" shows, and the last
    // line needs no line end.
    while (const char *line = LineReaderNext(&reader))
        lines.emplace_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three", "last"}));
    EXPECT_EQ(LineReaderNext(&reader), nullptr);
    LineReaderClose(&reader);
    EXPECT_EQ(reader.start, nullptr);
    // A closed reader answers like one at its end.
    EXPECT_EQ(LineReaderNext(&reader), nullptr);

    ASSERT_TRUE(LineReaderOpen(&reader, make("lf", "a\n").c_str()));
    // The final LF ends "a" and does not begin another, empty line.
    EXPECT_STREQ(LineReaderNext(&reader), "a");
    EXPECT_EQ(LineReaderNext(&reader), nullptr);
    LineReaderClose(&reader);

    ASSERT_TRUE(LineReaderOpen(&reader, make("none", "").c_str()));
    // An empty file opens and has no lines, whereas a missing one fails to open.
    EXPECT_EQ(LineReaderNext(&reader), nullptr);
    LineReaderClose(&reader);
    EXPECT_FALSE(LineReaderOpen(&reader, path("missing").c_str()));
}

TEST(LibSplitKeyValueTest, CutsInPlace)
{
    // The first separator cuts, so "password=a=b" gives the value "a=b". Blanks around key and
    // value go, those inside stay, and either part may be empty. For refused lines the last two
    // columns are not checked.
    struct Case
    {
        const char *line;
        char separator;
        bool ok;
        const char *key;
        const char *value;
    } cases[] = {
        {"   user   =   some value \t ", '=', true, "user", "some value"},
        {"password=a=b", '=', true, "password", "a=b"},
        {"key=", '=', true, "key", ""},
        {"=value", '=', true, "", "value"},
        {"name: x", ':', true, "name", "x"},
        {"no separator", '=', false, "", ""},
        {"   \t ", '=', false, "", ""},
        {"", '=', false, "", ""},
    };
    for (const auto &c : cases) {
        // The function works on the line itself, so it gets a writable copy and not the string
        // literal. The copy has to live until key and value have been compared.
        std::string line = c.line;
        char *key = nullptr;
        char *value = nullptr;
        ASSERT_EQ(SplitKeyValue(&line[0], &key, &value, c.separator), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(key, c.key) << c.line;
            EXPECT_STREQ(value, c.value) << c.line;
        }
    }
}

TEST_F(LibFilesTest, TestsAndListing)
{
    make("Alpha.PEM", "a");
    make("beta.pem", "b");
    make("gamma.txt", "c");
    const std::string base = dir.path().toStdString();
    EXPECT_TRUE(FileExists((base + "/beta.pem").c_str()));
    EXPECT_TRUE(IsRegularFile((base + "/beta.pem").c_str()));
    EXPECT_FALSE(IsDirectory((base + "/beta.pem").c_str()));
    EXPECT_TRUE(IsDirectory(base.c_str()));
    EXPECT_TRUE(PathExists(base.c_str()));
    EXPECT_FALSE(PathExists((base + "/nothing").c_str()));
    EXPECT_FALSE(FileExists(nullptr));

    // Patterns ignore case, so "*.pem" finds Alpha.PEM and "G*" finds gamma.txt. Each result
    // carries the directory given in the pattern, and the entries are expected in name order.
    std::vector<CountedString> list = ListDirectory((base + "/*.pem").c_str());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::string(list[0].c_str()), base + "/Alpha.PEM");
    EXPECT_EQ(std::string(list[1].c_str()), base + "/beta.pem");
    EXPECT_EQ(std::string(FindFirstFile((base + "/G*").c_str()).c_str()), base + "/gamma.txt");

    // "." and ".." are entries too; a missing directory lists nothing.
    list = ListDirectory((base + "/.*").c_str());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::string(list[1].c_str()), base + "/..");
    EXPECT_TRUE(ListDirectory((base + "/missing/*").c_str()).empty());
    // No match gives an empty string, not a null pointer.
    EXPECT_STREQ(FindFirstFile((base + "/*.none").c_str()).c_str(), "");
    FreeTextList(&list);
    EXPECT_TRUE(list.empty());

    // A pattern without a directory lists the current one.
    char cwd[4096];
    // The working directory belongs to the whole process. It is put back before the results are
    // checked, so a failed ASSERT on them cannot leave later tests in a directory about to be
    // removed.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(base.c_str()), 0);
    list = ListDirectory("*.txt");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].c_str(), "gamma.txt");
}

TEST(LibTempFileNameTest, NewPrivateFilesUnderTmp)
{
    const CountedString first = MakeTempFileName();
    const CountedString second = MakeTempFileName();
    ASSERT_EQ(std::strncmp(first.c_str(), "/tmp/brel", 9), 0) << first.c_str();
    // "/tmp/brel" has 9 characters and 6 more make the name unique.
    EXPECT_EQ(first.size(), 15u);
    EXPECT_NE(std::string(first.c_str()), std::string(second.c_str()));
    struct stat st;
    // The file already exists when the name is returned, which keeps the name reserved; removing
    // it is up to the caller.
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ::unlink(first.c_str());
    ::unlink(second.c_str());
}

TEST(LibTempFileNameTest, FailureGivesNoName)
{
    // With no descriptor left, mkstemp fails: the answer is no name at all,
    // never a guessable one.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit none = saved;
    // Only the soft limit drops, so it can be raised again without privileges. Descriptors already
    // open keep working, but no new one can be had.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const CountedString name = MakeTempFileName();
    // The limit is restored before anything is checked, since a check or its report may itself
    // need to open a file.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_STREQ(name.c_str(), "");
    // Looks in the current directory: a failed call must not have fallen back to creating a file
    // under this fixed name.
    EXPECT_NE(::access("brel000001.tmp", F_OK), 0);
}
