#pragma once
// Base64 with the standard alphabet and "=" padding, strict both ways: no
// line breaks, no white space, whole four-character groups. Any thread.

#include <cstddef>
#include <cstdint>

// 4 * ((count + 2) / 3): the characters of an encoding, without the NUL.
size_t CvlBase64EncodedLength(size_t count);
// Writes the encoding and a NUL into out (room for CvlBase64EncodedLength + 1);
// returns the characters written.
size_t CvlBase64Encode(const uint8_t* bytes, size_t count, char* out);

// The 6-bit value of a character of the alphabet, -1 for any other.
int CvlBase64Value(unsigned char c);

// 3 * (length / 4): room that decoding a text of length characters needs.
size_t CvlBase64DecodedMax(size_t length);
// Decodes text into out. *count gives the room in out and receives the bytes
// written. False, with nothing written, for a character outside the alphabet,
// an incomplete group, "=" other than one or two at the very end, or too
// little room.
bool CvlBase64Decode(const char* text, uint8_t* out, size_t* count);
bool CvlBase64DecodeBytes(const char* text, size_t length, uint8_t* out, size_t* count);
