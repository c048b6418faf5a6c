// Path splitting, joining and normalising.
#include "support/paths.h"

#include <cstring>
#include <unistd.h>
#include <vector>

namespace kivsrv {
namespace {

const uint32_t npos = CountedString::npos;

uint32_t lastSlash(const CountedString &path)
{
    return FindLastOf(path, "/");
}

} // namespace

bool IsAbsolutePath(const CountedString &path)
{
    return path.c_str()[0] == '/';
}

uint32_t FindLastOf(const CountedString &text, const char *set, uint32_t start)
{
    if (text.empty())
        return npos;
    // Clamps to the last index, so the default npos searches the whole text. The subtraction
    // cannot wrap because an empty text has already returned.
    uint32_t i = start < text.size() - 1 ? start : text.size() - 1;
    for (;; --i) {
        // strchr also finds the zero that ends the set, so without the first test a zero byte
        // inside the text would count as a match.
        if (text.c_str()[i] != 0 && std::strchr(set, text.c_str()[i]))
            return i;
        // Tested before the decrement: i is unsigned and would wrap below 0.
        if (i == 0)
            return npos;
    }
}

bool HasExtension(const CountedString &path)
{
    // The separators are in the set so that a directory's dot does not count: "a.d/file" stops at
    // the slash and has no extension, "a.d/f.txt" stops at the dot.
    const uint32_t at = FindLastOf(path, ".:/\\");
    return at != npos && path.c_str()[at] == '.';
}

void SplitPath(const CountedString &path, CountedString *directory, CountedString *name)
{
    const uint32_t slash = lastSlash(path);
    // For "/a/b.txt" the slash is at 2 and the cut at 3, giving "/a/" and "b.txt". Without a slash
    // the whole text is the name; with one at the end the name is empty.
    const uint32_t cut = slash == npos ? 0 : slash + 1;
    if (directory)
        *directory = path.Substring(0, cut);
    if (name)
        *name = path.Substring(cut);
}

CountedString GetDirectoryPart(const CountedString &path)
{
    CountedString directory;
    SplitPath(path, &directory, nullptr);
    return directory;
}

CountedString GetFileName(const CountedString &path)
{
    CountedString name;
    SplitPath(path, nullptr, &name);
    return name;
}

CountedString GetBaseName(const CountedString &path)
{
    const CountedString name = GetFileName(path);
    // Only the last dot counts: "a.tar.gz" gives "a.tar" here and "gz" from GetExtension.
    const uint32_t dot = name.FindLast('.');
    return dot == npos ? name : name.Substring(0, dot);
}

CountedString GetExtension(const CountedString &path)
{
    const CountedString name = GetFileName(path);
    const uint32_t dot = name.FindLast('.');
    return dot == npos ? CountedString() : name.Substring(dot + 1);
}

CountedString ChangeExtension(const CountedString &path, const char *extension)
{
    const uint32_t at = FindLastOf(path, ".:/\\");
    // "f.c" with ".o" becomes "f.o"; "a.d/file" with "txt" has nothing to cut and becomes
    // "a.d/file.txt". A null or empty extension only cuts.
    CountedString result = at != npos && path.c_str()[at] == '.' ? path.Substring(0, at) : path;
    if (extension && *extension) {
        result.Append('.');
        result.Append(extension[0] == '.' ? extension + 1 : extension);
    }
    return result;
}

CountedString JoinPath(size_t count, const char *const parts[])
{
    // Ends at the last absolute part, since that one overrides what stands before it: "a", "/b",
    // "c" give "/b/c".
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (parts[i] && parts[i][0] == '/')
            start = i;
    }
    CountedString joined;
    for (size_t i = start; i < count; ++i) {
        if (!parts[i] || !*parts[i])
            continue;
        // The first part used gets no separator in front, and a root "/" is not doubled: "/" and
        // "etc" give "/etc".
        if (!joined.empty() && !std::strchr("/:\\", joined.c_str()[joined.size() - 1]))
            joined.Append('/');
        joined.Append(parts[i]);
    }
    return joined;
}

CountedString JoinPath(const char *first, const char *second)
{
    const char *const parts[] = {first, second};
    return JoinPath(2, parts);
}

CountedString MakeAbsolutePath(const CountedString &path)
{
    if (IsAbsolutePath(path))
        return path;
    char cwd[4096];
    // getcwd also fails when the directory's name does not fit the buffer; the path then comes
    // back relative, which NormalizePath allows for.
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return JoinPath(cwd, path.c_str());
}

CountedString NormalizePath(const CountedString &path)
{
    const CountedString absolute = MakeAbsolutePath(path);
    std::vector<CountedString> components;
    const char *p = absolute.c_str();
    const char *end = p + absolute.size();
    while (p < end) {
        const char *slash = static_cast<const char *>(std::memchr(p, '/', static_cast<size_t>(end - p)));
        const char *stop = slash ? slash : end;
        const size_t n = static_cast<size_t>(stop - p);
        // Each ".." takes back the component before it, and does nothing on an empty list.
        // "/a/./b//../c" collects a and b, drops b, adds c and becomes "/a/c"; "/../a" becomes
        // "/a".
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (!components.empty())
                components.pop_back();
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            components.emplace_back(p, n);
        }
        // After the last component this is end + 1, which ends the loop.
        p = stop + 1;
    }
    // A relative path whose current directory cannot be read stays relative.
    CountedString normal(IsAbsolutePath(absolute) ? "/" : "");
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            normal.Append('/');
        normal.Append(components[i]);
    }
    return normal;
}

CountedString JoinWithCurrentDirectory(const char *name)
{
    // "x" becomes "./x", while an absolute name comes back as it is, because JoinPath starts at
    // the last absolute part.
    return JoinPath(".", name);
}

void EraseText(CountedString *text, uint32_t position, uint32_t count)
{
    if (!text || position >= text->size() || count == 0)
        return;
    // Compares count with what is left rather than adding it to position, as that sum could
    // overflow for a large count.
    const uint32_t n = count < text->size() - position ? count : text->size() - position;
    // The tail is taken out before Resize cuts it off. Erasing 2 at 1 from "abcdef" keeps "a" and
    // appends "def".
    CountedString rest = text->Substring(position + n);
    text->Resize(position);
    text->Append(rest);
}

void AppendText(CountedString *text, const char *more)
{
    if (text && more)
        text->Append(more);
}

} // namespace kivsrv
