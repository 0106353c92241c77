#pragma once
// Byte counts as the launcher's progress line shows them: "N bytes", then
// KB, MB, GB or TB with three significant digits, truncated ("1.50 KB",
// "12.3 KB", "123 KB"); a unit gives way to the next from 1000 on.

#include <cstdint>
#include <string>

std::string StrFormatByteSize(std::uint64_t bytes);
