/*
 * Keeps header fields in order as HttpHeader objects built inside a raw byte buffer, and checks
 * fields before they are sent. Append adds an entry without looking for an existing one, while Set
 * and Merge search by name first and may replace. Because the buffer knows nothing of the objects
 * in it, push constructs them and Clear wipes the values and destroys them before the memory is
 * freed.
 */
#include "http/httpheaderlist.h"

#include "http/httprequest.h"
#include "support/result.h"

#include <cstring>
#include <new>
#include <strings.h>
#include <utility>

namespace kivsrv {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The text after its leading white space.
CountedString withoutLeadingBlanks(const char *data, size_t length)
{
    size_t skip = 0;
    while (skip < length && isBlank(data[skip]))
        ++skip;
    return CountedString(data + skip, length - skip);
}

// The lengths have to match first, or strncasecmp would accept a name that is only the beginning
// of the other.
bool sameName(const CountedString &a, const char *name, size_t length)
{
    return a.length == length && strncasecmp(a.text, name, length) == 0;
}

} // namespace

HttpHeaderList::HttpHeaderList(const HttpHeaderList &other)
{
    *this = other;
}

HttpHeaderList &HttpHeaderList::operator=(const HttpHeaderList &other)
{
    if (this == &other)
        return *this;
    Clear();
    // Reserves the whole size, in bytes, before the entries are copied. Each is constructed
    // through push and not copied as raw memory.
    BufferReserve(&m_entries, other.m_entries.size, true);
    for (size_t i = 0; i < other.Count(); ++i)
        push(CountedString(other.At(i).name), CountedString(other.At(i).value));
    return *this;
}

HttpHeaderList::HttpHeaderList(HttpHeaderList &&other) noexcept : m_entries(std::move(other.m_entries))
{
    // Empties the source so that the two lists do not both destroy the same entries.
    BufferInit(&other.m_entries);
}

HttpHeaderList &HttpHeaderList::operator=(HttpHeaderList &&other) noexcept
{
    if (this != &other) {
        // The entries held so far are wiped and destroyed before their buffer pointer is
        // overwritten.
        Clear();
        m_entries = std::move(other.m_entries);
        BufferInit(&other.m_entries);
    }
    return *this;
}

// The buffer size is in bytes, so the old size is the offset of the new entry. The data pointer is
// read after the resize, which may move the buffer; a pointer from find should not be kept across
// a push.
void HttpHeaderList::push(CountedString &&name, CountedString &&value)
{
    const size_t at = m_entries.size;
    BufferResize(&m_entries, at + sizeof(HttpHeader));
    HttpHeader *entry = reinterpret_cast<HttpHeader *>(m_entries.data + at);
    new (entry) HttpHeader{std::move(name), std::move(value)};
}

void HttpHeaderList::Append(const char *name, const char *value)
{
    // A null name or value is stored as empty text.
    name = name ? name : "";
    value = value ? value : "";
    push(withoutLeadingBlanks(name, std::strlen(name)), withoutLeadingBlanks(value, std::strlen(value)));
}

void HttpHeaderList::Append(const CountedString &name, const CountedString &value)
{
    push(withoutLeadingBlanks(name.text, name.length), withoutLeadingBlanks(value.text, value.length));
}

bool HttpHeaderList::IsRepeatableName(const char *name, size_t length)
{
    static const char *const kRepeatable[] = {"Cookie", "Set-Cookie", "Connection", "Server-Timing", "Via"};
    for (const char *r : kRepeatable) {
        // The length comes from the caller, so it is compared first and names such as "Via-Other"
        // do not match "Via".
        if (std::strlen(r) == length && strncasecmp(r, name, length) == 0)
            return true;
    }
    return false;
}

// Returns the first match, so among entries of the same name Get and a replacing Set see the
// earliest.
HttpHeader *HttpHeaderList::find(const char *name, size_t length) const
{
    for (size_t i = 0; i < Count(); ++i) {
        if (sameName(entries()[i].name, name, length))
            return &entries()[i];
    }
    return nullptr;
}

// A new name is added. For a known one, replace false changes nothing; replace true adds another
// entry for a repeatable name and overwrites otherwise. Setting "Accept" twice leaves one entry,
// setting "Cookie" twice leaves two.
void HttpHeaderList::Set(const CountedString &name, const CountedString &value, bool replace)
{
    CountedString trimmed = withoutLeadingBlanks(value.text, value.length);
    HttpHeader *existing = find(name.text, name.length);
    if (!existing) {
        push(CountedString(name), std::move(trimmed));
        return;
    }
    if (!replace)
        return;
    if (IsRepeatableName(name.text, name.length))
        push(CountedString(name), std::move(trimmed));
    else {
        // The old value may be a token, so it is wiped before the new one takes its place.
        existing->value.Wipe();
        existing->value = std::move(trimmed);
    }
}

void HttpHeaderList::Set(const char *name, const char *value, bool replace)
{
    Set(CountedString::Borrow(name ? name : ""), CountedString::Borrow(value ? value : ""), replace);
}

CountedString HttpHeaderList::Get(const char *name) const
{
    const HttpHeader *entry = find(name, std::strlen(name));
    // A missing field and an empty one both give empty text; Has tells them apart.
    return entry ? entry->value : CountedString();
}

bool HttpHeaderList::Has(const char *name) const
{
    return find(name, std::strlen(name)) != nullptr;
}

// Applies Set in the order of the other list, so with replace the values merged last win.
void HttpHeaderList::Merge(const HttpHeaderList &other, bool replace)
{
    for (size_t i = 0; i < other.Count(); ++i)
        Set(other.At(i).name, other.At(i).value, replace);
}

void HttpHeaderList::Clear()
{
    // Header values carry tokens and credentials: none is left in freed memory.
    for (size_t i = 0; i < Count(); ++i) {
        entries()[i].value.Wipe();
        // Entries were made with placement new, so their destructors are called by hand;
        // BufferFree then releases the bytes.
        entries()[i].~HttpHeader();
    }
    BufferFree(&m_entries);
}

void HttpHeaderList::Serialize(CountedString *out) const
{
    size_t total = out->length;
    // The 4 is ": " plus CR LF: "Host" with "a.b" takes 4 + 3 + 4 = 11 bytes. The empty line after
    // the block is left to the caller.
    for (size_t i = 0; i < Count(); ++i)
        total += entries()[i].name.length + entries()[i].value.length + 4;
    out->Reserve(total);
    for (size_t i = 0; i < Count(); ++i) {
        out->Append(entries()[i].name).Append(": ", 2).Append(entries()[i].value).Append("\r\n", 2);
    }
}

// CR or LF inside a field would end it early and start another line of the request, so a field
// with one is refused, as is one with a NUL.
int CheckHttpField(const char *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n' || c == '\0')
            return ResultInvalidParameter;
    }
    return ResultOk;
}

int CheckHttpRequestFields(const CountedString &method, const CountedString &path, const HttpHeaderList &headers)
{
    if (CheckHttpField(method.text, method.length) != ResultOk || CheckHttpField(path.text, path.length) != ResultOk)
        return ResultInvalidParameter;
    for (size_t i = 0; i < headers.Count(); ++i) {
        const HttpHeader &h = headers.At(i);
        if (CheckHttpField(h.name.text, h.name.length) != ResultOk
            || CheckHttpField(h.value.text, h.value.length) != ResultOk)
            return ResultInvalidParameter;
    }
    return ResultOk;
}

void HttpResponse::Reset()
{
    // Makes one response object usable for several requests. The headers go through Clear, which
    // wipes their values.
    statusCode = 0;
    reason = CountedString();
    headers.Clear();
    body = CountedString();
}

} // namespace kivsrv
