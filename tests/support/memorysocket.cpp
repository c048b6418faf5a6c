/*
 * Serves a scripted reply from memory and records what is written, so a client can run without a
 * network. Connect opens the state, both ReadLine forms and Read advance one shared position
 * through the reply, and Write appends to the record. At the end of the reply, reads succeed with
 * zero bytes.
 */
#include "memorysocket.h"

#include "support/result.h"

#include <cstring>

namespace vektest {

using namespace kivsrv;

MemorySocket::MemorySocket(std::string reply, size_t pieceSize) : m_pieceSize(pieceSize)
{
    m_state.reply = std::move(reply);
}

int MemorySocket::Connect(const char *host, uint32_t port, bool, const crypto::PublicKeyContext *)
{
    // A second Connect without a Close between is refused and not counted.
    if (m_state.open)
        return ResultInvalidOperation;
    if (!host || !*host || port == 0)
        return ResultInvalidParameter;
    ++m_state.connects;
    m_state.open = true;
    return ResultOk;
}

int MemorySocket::Read(void *buffer, size_t length, size_t *received)
{
    *received = 0;
    if (!m_state.open)
        return ResultNotConnected;
    const size_t n = std::min(length, m_state.reply.size() - m_state.position);
    std::memcpy(buffer, m_state.reply.data() + m_state.position, n);
    m_state.position += n;
    *received = n;
    return ResultOk;
}

int MemorySocket::ReadLine(char *buffer, size_t size, size_t *received)
{
    *received = 0;
    if (!m_state.open)
        return ResultNotConnected;
    if (size < 2)
        return ResultInvalidParameter;
    // One byte is kept for the terminator. With size 10 and pieces of 4, the limit is 4, so
    // "HTTP/1.1" arrives as "HTTP" then "/1.1".
    size_t limit = size - 1;
    if (m_pieceSize && m_pieceSize < limit)
        limit = m_pieceSize;
    size_t n = 0;
    while (n < limit && m_state.position < m_state.reply.size()) {
        const char c = m_state.reply[m_state.position++];
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    *received = n;
    return ResultOk;
}

int MemorySocket::ReadLine(CountedString *text)
{
    char line[kNetSocketLineMax + 1];
    size_t n = 0;
    const int rc = ReadLine(line, sizeof line, &n);
    // A failed read leaves the text empty, not stale.
    text->Assign(line, rc == ResultOk ? n : 0);
    return rc;
}

int MemorySocket::Write(const void *data, size_t length)
{
    if (!m_state.open)
        return ResultNotConnected;
    m_state.written.append(static_cast<const char *>(data), length);
    return ResultOk;
}

int MemorySocket::WriteString(const char *text)
{
    return Write(text, std::strlen(text));
}

} // namespace vektest
