#pragma once
// Path texts of the controller client library. Lexical only: nothing here
// looks at the file system except MakeAbsolutePath (the current directory).
#include "support/countedstring.h"

#include <cstddef>
#include <cstdint>

namespace kivsrv {

bool IsAbsolutePath(const CountedString &path);
// The last position at or before min(start, length - 1) whose character is
// in `set`, or CountedString::npos.
uint32_t FindLastOf(const CountedString &text, const char *set, uint32_t start = CountedString::npos);
// The last of ".:/\\" is ".".
bool HasExtension(const CountedString &path);

// At the last "/": the directory part up to and including it, the name the
// rest. Either output may be null.
void SplitPath(const CountedString &path, CountedString *directory, CountedString *name);
CountedString GetDirectoryPart(const CountedString &path);
CountedString GetFileName(const CountedString &path);
// The name without the text from its last "."; ".profile" gives "".
CountedString GetBaseName(const CountedString &path);
// The name after its last "."; "" when there is none.
CountedString GetExtension(const CountedString &path);
// Cuts an extension of the name (never a dot of a directory) and appends
// "." and `extension` (its own leading "." dropped) when that is not empty.
CountedString ChangeExtension(const CountedString &path, const char *extension);

// Joins from the last absolute part (or the first part when none is), with a
// "/" between parts unless the text so far ends with "/", ":" or "\\".
CountedString JoinPath(size_t count, const char *const parts[]);
CountedString JoinPath(const char *first, const char *second);
CountedString MakeAbsolutePath(const CountedString &path);
// Absolute, with repeated "/", "." and ".." (never above the root) and a
// trailing "/" taken out lexically.
CountedString NormalizePath(const CountedString &path);
CountedString JoinWithCurrentDirectory(const char *name);

// Position and count are clamped to the text.
void EraseText(CountedString *text, uint32_t position, uint32_t count);
void AppendText(CountedString *text, const char *more);

} // namespace kivsrv
