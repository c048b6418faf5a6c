/*
 * Moves bytes over the chain that Connect has set up. Each operation fixes its own deadline, then
 * repeats one BIO call until the work is done, with waitForRetry between tries when the chain
 * reports that it is only waiting. Read and ReadToEnd share readBytes and differ just in how they
 * take an end without close notice; the text form of ReadLine wraps the buffer form. Written bytes
 * gather in the buffering BIO, so a request has surely been handed to the socket only after Flush.
 */
#include "tls/netsocketimpl_openssl.h"

#include "crypto/crypto.h"
#include "support/debuglog.h"
#include "support/libclock.h"
#include "support/result.h"
#include "tls/sigpipeguard.h"

#include <climits>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <cstring>

namespace kivsrv {
namespace {

// OpenSSL 3 reports a peer that closed without its close notice so.
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
constexpr int kUnexpectedEof = SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
constexpr int kUnexpectedEof = 294;
#endif

int chunkOf(size_t n)
{
    // BIO calls take an int length; a larger request goes on in the next turn of the caller's
    // loop.
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

} // namespace

int NetSocketImpl_OpenSSL::Read(void *buffer, size_t length, size_t *received)
{
    return readBytes(buffer, length, received, false);
}

int NetSocketImpl_OpenSSL::ReadToEnd(void *buffer, size_t length, size_t *received)
{
    return readBytes(buffer, length, received, true);
}

bool NetSocketImpl_OpenSSL::takeEndWithoutNotify()
{
    if (!m_tls || !OSSL(ERR_peek_error))
        return false;
    const unsigned long error = OSSL(ERR_peek_error)();
    // The error is only peeked at until it proves to be this one, so others stay queued for
    // LogErrors.
    if (ERR_GET_LIB(error) != ERR_LIB_SSL || ERR_GET_REASON(error) != kUnexpectedEof)
        return false;
    OSSL(ERR_get_error)();
    return true;
}

// The buffering layer hands back what it has when the connection below has
// nothing more for now, so a read is repeated until it is whole, the stream
// ends (a short count) or the deadline passes.
int NetSocketImpl_OpenSSL::readBytes(void *buffer, size_t length, size_t *received, bool endWithoutNotify)
{
    *received = 0;
    if (!m_chain)
        return ResultNotConnected;
    SigPipeGuard guard;
    const uint64_t deadline = LibMonotonicMs() + m_timeouts.ioMs;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    // The deadline covers the whole request, not each piece: 100 bytes may come as 40 and then 60.
    // A length of 0 succeeds without touching the connection.
    while (done < length) {
        const int n = OSSL(BIO_read)(m_chain, out + done, chunkOf(length - done));
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n == 0 && !OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY))
            break; // the stream ended
        if (n < 0 && !OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY)) {
            // Read passes false and reports a failure here, so a body of known length that was cut
            // short is noticed.
            if (endWithoutNotify && takeEndWithoutNotify()) {
                BREL_LOG(DebugLevelTrace, "NetSocket::Read: Connection ended without close notify");
                break;
            }
            crypto::LogErrors("NetSocket::Read");
            return ResultIoError;
        }
        // Bytes that did arrive before a failure go uncounted: *received is still 0.
        if (!waitForRetry(deadline)) {
            BREL_LOG(DebugLevelError, "NetSocket::Read: No data within %u ms", m_timeouts.ioMs);
            crypto::LogErrors("NetSocket::Read");
            return ResultIoError;
        }
    }
    *received = done;
    return ResultOk;
}

int NetSocketImpl_OpenSSL::ReadLine(char *buffer, size_t size, size_t *received)
{
    *received = 0;
    if (!m_chain)
        return ResultNotConnected;
    // Room for one character and the terminator is the least that lets the loop run.
    if (!buffer || size < 2)
        return ResultInvalidParameter;
    SigPipeGuard guard;
    const uint64_t deadline = LibMonotonicMs() + m_timeouts.ioMs;
    size_t done = 0;
    buffer[0] = 0;
    while (done + 1 < size) {
        // BIO_gets counts the terminator in its size: with a size of 4096 and 100 done, it is
        // given 3996 and stores at most 3995 characters.
        const int n = OSSL(BIO_gets)(m_chain, buffer + done, chunkOf(size - done));
        if (n > 0) {
            done += size_t(n);
            if (buffer[done - 1] == '\n')
                break;
            if (!OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY))
                continue; // a full piece, or the end of the stream next
        } else if (!OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY)) {
            if (n < 0) {
                // The partial line is terminated, but *received stays 0.
                buffer[done] = 0;
                crypto::LogErrors("NetSocket::ReadLine");
                return ResultIoError;
            }
            break; // the stream ended
        }
        if (!OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY))
            continue;
        if (!waitForRetry(deadline)) {
            buffer[done] = 0;
            BREL_LOG(DebugLevelError, "NetSocket::ReadLine: No line within %u ms", m_timeouts.ioMs);
            crypto::LogErrors("NetSocket::ReadLine");
            return ResultIoError;
        }
    }
    buffer[done] = 0;
    *received = done;
    return ResultOk;
}

int NetSocketImpl_OpenSSL::ReadLine(CountedString *text)
{
    char line[kNetSocketLineMax + 1];
    size_t received = 0;
    const int rc = ReadLine(line, sizeof line, &received);
    if (rc != ResultOk) {
        // A failed read leaves an empty text, as the stream's end does; only the return code tells
        // them apart.
        text->Assign("", 0);
        return rc;
    }
    text->Assign(line, received);
    return ResultOk;
}

int NetSocketImpl_OpenSSL::Write(const void *data, size_t length)
{
    if (!m_chain)
        return ResultNotConnected;
    SigPipeGuard guard;
    const uint64_t deadline = LibMonotonicMs() + m_timeouts.ioMs;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < length) {
        const int n = OSSL(BIO_write)(m_chain, in + done, chunkOf(length - done));
        if (n > 0) {
            // A partial write moves the start on, so the next try sends just the rest.
            done += size_t(n);
            continue;
        }
        if (!OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY) || !waitForRetry(deadline)) {
            crypto::LogErrors("NetSocket::Write");
            return ResultIoError;
        }
    }
    return ResultOk;
}

int NetSocketImpl_OpenSSL::WriteString(const char *text)
{
    const int rc = Write(text, std::strlen(text));
    if (rc == ResultIoError)
        crypto::LogErrors("NetSocket::WriteString");
    return rc;
}

int NetSocketImpl_OpenSSL::Flush()
{
    if (!m_chain)
        return ResultNotConnected;
    SigPipeGuard guard;
    const uint64_t deadline = LibMonotonicMs() + m_timeouts.ioMs;
    for (;;) {
        // A flush stopped half-way resumes with the bytes still in the buffer.
        if (OSSL(BIO_ctrl)(m_chain, BIO_CTRL_FLUSH, 0, nullptr) > 0)
            return ResultOk;
        if (!OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY) || !waitForRetry(deadline)) {
            crypto::LogErrors("NetSocket::Flush");
            return ResultIoError;
        }
    }
}

} // namespace kivsrv
