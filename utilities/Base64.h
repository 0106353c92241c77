#pragma once
// Base64 through OpenSSL's Base64 filter: the standard alphabet with "="
// padding, a line feed after every 64 output characters. Thread-safe (no
// shared state).

#include <cstddef>
#include <string>

// Newly allocated NUL-terminated text, released with free(); no line feed at
// the very end. Null when OpenSSL can't allocate.
char* Base64Encode(const void* bytes, size_t length);

// Replaces text by Base64Encode of its bytes (empty when encoding failed).
void Base64EncodeInPlace(std::string& text);

// Decodes the line-broken form (which must end with a line feed). Returns a
// newly allocated zero-filled buffer of max(length, 1) bytes holding the
// decoded bytes at its start, released with free(); decodedLength is the
// number of decoded bytes, zero or negative when the text is not Base64.
// Null only when memory can't be had.
unsigned char* Base64Decode(const char* text, size_t length, int& decodedLength);

// Appends a line feed, decodes, and replaces text by the decoded bytes (which
// may contain NULs); empty when the text was not Base64.
void Base64DecodeLine(std::string& text);
