#pragma once
// Look-ups and conversions of ini values shared by the section readers.
// No state of their own: callable from any thread.

#include <cstdint>
#include <string>
#include <vector>

class iniFile;

namespace settings_values {

// The value of section/key as a std::string; false (value untouched) when
// either is missing.
bool GetText(const iniFile& ini, const char* section, const char* key, std::string& value);

// True when value is exactly "yes" (case-sensitive).
bool IsYes(const std::string& value);

// The whole text must be a decimal number of the type's range, with an
// optional sign; out is untouched otherwise. Ports take no minus sign.
bool ParseInt32(const std::string& text, int32_t& out);
bool ParseInt16(const std::string& text, int16_t& out);
bool ParseUint16(const std::string& text, uint16_t& out);
// A finite decimal real (sign, fraction and exponent allowed).
bool ParseFloat(const std::string& text, float& out);

// C atoi: leading blanks, a sign and the digits that follow; 0 when there are
// none. Values beyond 32 bits saturate instead of being undefined.
int32_t AtoI(const std::string& text);

// Splits at commas, semicolons, blanks and tabs, a run of them counting as
// one separator. A separator at the start or the end gives an empty first or
// last piece; an empty value gives one empty piece.
std::vector<std::string> SplitList(const std::string& value);

// A codec entry of the "Codecs" list: a name, "/" and the clock rate's
// digits, then anything (channels, parameters), all on one line. A plain
// scan: an entry of any length costs linear time and constant stack.
bool IsCodecEntry(const std::string& entry);

}  // namespace settings_values
