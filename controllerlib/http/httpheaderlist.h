#pragma once
// Header fields of an HTTP message, in insertion order; names may repeat.
// Used by the HTTP client and by the REST text carried over the host channel.
#include "support/buffer.h"
#include "support/countedstring.h"

namespace kivsrv {

struct HttpHeader
{
    CountedString name;
    CountedString value;
};

class HttpHeaderList
{
public:
    HttpHeaderList() = default;
    HttpHeaderList(const HttpHeaderList &other);
    HttpHeaderList &operator=(const HttpHeaderList &other);
    HttpHeaderList(HttpHeaderList &&other) noexcept;
    HttpHeaderList &operator=(HttpHeaderList &&other) noexcept;
    ~HttpHeaderList() { Clear(); }

    // Adds an entry at the end; leading white space of name and value dropped.
    void Append(const char *name, const char *value);
    void Append(const CountedString &name, const CountedString &value);
    // Appends a new name. An existing one (compared without regard to case)
    // stays as it is without `replace`; with it, the repeatable names get a
    // further entry and any other name has its first value overwritten.
    void Set(const char *name, const char *value, bool replace);
    void Set(const CountedString &name, const CountedString &value, bool replace);
    // The first value of that name (case-insensitive), or an empty text.
    CountedString Get(const char *name) const;
    // True when an entry of that name exists.
    bool Has(const char *name) const;
    // Set(name, value, replace) for each entry of `other` in order.
    void Merge(const HttpHeaderList &other, bool replace = true);
    void Clear();
    // "name: value\r\n" for each entry, appended to `out`.
    void Serialize(CountedString *out) const;

    size_t Count() const { return m_entries.size / sizeof(HttpHeader); }
    const HttpHeader &At(size_t index) const { return entries()[index]; }

    // Names that carry one field per entry: Set with replace appends them.
    static bool IsRepeatableName(const char *name, size_t length);

private:
    HttpHeader *entries() const { return reinterpret_cast<HttpHeader *>(m_entries.data); }
    HttpHeader *find(const char *name, size_t length) const;
    void push(CountedString &&name, CountedString &&value);

    Buffer m_entries; // HttpHeader entries, relocated as plain bytes
};

// CR, LF or NUL in a field would let it end the line early and start a header
// or a request of its own: such a method, path or header is refused (-2)
// before anything is written. 0 when every field is clean.
int CheckHttpField(const char *data, size_t length);
int CheckHttpRequestFields(const CountedString &method, const CountedString &path, const HttpHeaderList &headers);

} // namespace kivsrv
