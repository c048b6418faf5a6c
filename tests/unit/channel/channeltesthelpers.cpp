/*
 * Plays a controller device in memory, so that the device layer's opens, reads, writes and polls
 * can be made to fail on demand. Constructing a FakeDevice points the layer's path template and
 * system-call table at the fakes here, which find their settings through one static pointer; so
 * one may live at a time, and it must exist before the layer opens anything. Writes are recorded
 * and reads take queued replies in order, both under the device's mutex. Beside it stand a builder
 * for packets and a capture that sends the debug log to a scratch file and searches it.
 */
#include "channeltesthelpers.h"

#include "testhelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/debuglog.h"

namespace channeltest {

// The header is four little-endian 16-bit fields: length, sequence, command, service.
// packet(0x0FFF, 0xFFEE, 16) starts 10 00 ee ff ff 0f 00 00. A declaredLength of 0 or more lets
// the header lie about the size.
Bytes packet(uint16_t command, uint16_t sequence, size_t size, uint16_t service, int declaredLength)
{
    Bytes p(size, 0);
    const uint16_t length = declaredLength >= 0 ? uint16_t(declaredLength) : uint16_t(size);
    const uint16_t fields[4] = {length, sequence, command, service};
    // Fields that do not fit whole are left out: with size 5 the length and sequence are written
    // and byte 4 stays 0.
    for (int i = 0; i < 4 && size_t(i * 2 + 1) < size; ++i) {
        p[i * 2] = uint8_t(fields[i]);
        p[i * 2 + 1] = uint8_t(fields[i] >> 8);
    }
    return p;
}

std::string hex(const Bytes &bytes)
{
    std::string out;
    char cell[3];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02x", b);
        out += cell;
    }
    return out;
}

FakeDevice *FakeDevice::current = nullptr;

namespace {

const char *const kFakeTemplate = "/fake/kivaro-d0ccb%d";

// Paths numbered 0 to devices - 1 exist as character devices; others, or all when no FakeDevice
// lives, give ENOENT.
int fakeStat(const char *path, struct stat *st)
{
    FakeDevice *d = FakeDevice::current;
    std::memset(st, 0, sizeof *st);
    for (int n = 0; d && n < d->devices; ++n) {
        if (std::string(path) == "/fake/kivaro-d0ccb" + std::to_string(n)) {
            st->st_mode = S_IFCHR | 0600;
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

int fakeOpen(const char *, int)
{
    FakeDevice *d = FakeDevice::current;
    std::lock_guard<std::mutex> lock(d->mutex);
    ++d->opens;
    if (d->openErrno) {
        errno = d->openErrno;
        return -1;
    }
    // The first descriptor is 101; the other fakes ignore its value.
    return 100 + d->opens;
}

int fakeClose(int)
{
    return 0;
}

ssize_t fakeRead(int, void *buffer, size_t length)
{
    FakeDevice *d = FakeDevice::current;
    std::lock_guard<std::mutex> lock(d->mutex);
    ++d->reads;
    if (d->replies.empty()) {
        errno = EAGAIN;
        return -1;
    }
    Bytes reply = d->replies.front();
    d->replies.pop_front();
    // One read takes one reply. What does not fit the buffer is dropped, not kept for the next
    // read.
    const size_t n = reply.size() < length ? reply.size() : length;
    std::memcpy(buffer, reply.data(), n);
    return ssize_t(n);
}

ssize_t fakeWrite(int, const void *buffer, size_t length)
{
    FakeDevice *d = FakeDevice::current;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->writeErrno) {
        d->written.emplace_back(); // an attempt that never got through
        errno = d->writeErrno;
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    d->written.emplace_back(p, p + length);
    // Bytes 4 and 5 hold the command, low byte first, so this is 0x0FFF. The length test keeps
    // short writes from being read past their end.
    if (d->replyToPing && length >= 6 && p[4] == 0xFF && p[5] == 0x0F)
        d->replies.emplace_back(p, p + length);
    return ssize_t(length);
}

int fakePoll(struct pollfd *fds, nfds_t, int)
{
    FakeDevice *d = FakeDevice::current;
    std::lock_guard<std::mutex> lock(d->mutex);
    ++d->polls;
    if (!d->pollWorks) {
        fds[0].revents = POLLIN;
        return 1;
    }
    fds[0].revents = d->replies.empty() ? 0 : POLLIN;
    return d->replies.empty() ? 0 : 1;
}

const ZuvCiSystemCalls kFakeCalls = {fakeStat, fakeOpen, fakeClose, fakeRead, fakeWrite, fakePoll};

} // namespace

FakeDevice::FakeDevice(int deviceCount) : devices(deviceCount)
{
    current = this;
    ZuvCiSetDevicePathTemplate(kFakeTemplate);
    ZuvCiSetSystemCalls(&kFakeCalls);
}

FakeDevice::~FakeDevice()
{
    // The fakes use current without a null check in all but fakeStat, so they are taken out before
    // it is cleared.
    ZuvCiSetSystemCalls(nullptr);
    ZuvCiSetDevicePathTemplate(kZuvCiDefaultPathTemplate);
    current = nullptr;
}

void FakeDevice::queueReply(const Bytes &reply)
{
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back(reply);
}

HCHANNEL PaskModule::channel()
{
    HCHANNEL ch = nullptr;
    const int st = PaskCreate(&ch);
    EXPECT_EQ(st, PASK_SUCCESS);
    return ch;
}

DebugCapture::DebugCapture()
{
    if (const char *old = std::getenv("BRELDEBUGLOG")) {
        hadEnv_ = true;
        // Copied, because unsetenv may invalidate the pointer getenv returned.
        oldEnv_ = old;
    }
    ::unsetenv("BRELDEBUGLOG");
    path_ = dir_.filePath("channel.log").toStdString();
    kivsrv::DebugLogOpen(nullptr, path_.c_str(), nullptr);
}

DebugCapture::~DebugCapture()
{
    kivsrv::DebugLogClose();
    if (hadEnv_)
        ::setenv("BRELDEBUGLOG", oldEnv_.c_str(), 1);
}

std::string DebugCapture::text() const
{
    return vektest::readFile(QString::fromStdString(path_)).toStdString();
}

// Counts over the whole log so far, so a later count includes earlier matches. Matches do not
// overlap, and line must not be empty because the search advances by its length.
int DebugCapture::count(const std::string &line) const
{
    const std::string all = text();
    int n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size()))
        ++n;
    return n;
}

} // namespace channeltest
