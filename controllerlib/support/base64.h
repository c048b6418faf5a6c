#pragma once
// Base64 of the controller client library: the standard alphabet with "="
// padding, no line breaks on output; line breaks are accepted on input.
#include <cstddef>
#include <cstdint>

namespace kivsrv {

// A new text (free with MemFree): `prefix` (may be null) followed by the
// encoding of all bytes, ended by a zero. Null for length 0.
char *Base64Encode(const void *data, size_t length, const char *prefix = nullptr);

// Decodes `text` into `out`. 0 when done (*outLength = bytes written); -1 for
// text that is no Base64, or when `out` is null or smaller than the size the
// text needs (then *outLength = that size, so a first call with no buffer
// asks for it). Text with no Base64 characters decodes to nothing (0).
int Base64DecodeInto(uint8_t *out, size_t outSize, size_t *outLength, const char *text, size_t textLength);

// New bytes (free with MemFree) holding the decoding of `text`, their count in
// *decodedLength; null when the text is no Base64 or holds no Base64
// characters.
uint8_t *Base64Decode(const char *text, size_t textLength, size_t *decodedLength);

} // namespace kivsrv
