#pragma once
// Local time as "%04d-%02d-%02d %02d:%02d:%02d.%03d" (year, month, day,
// hour, minute, second, millisecond) in the process's time zone (TZ is
// read again on every call). Any thread.

#include <cstddef>
#include <cstdint>

constexpr size_t kCvlLocalTimeSize = 32;

// The text of a wall-clock instant (ns since 1970, UTC); false when the
// buffer is too small or the instant cannot be converted.
bool CvlLocalTimeFormat(int64_t wallNs, char* buffer, size_t size);
// The text of the kit's wall clock now.
bool CvlLocalTimeNow(char* buffer, size_t size);
