/*
 * Implements the conversions into and comparisons of a string kept in text_; null text pointers
 * are read as empty, and storage bytes are copied up to a NUL or the storage's end.
 */
#include "utilities/CString.h"

#include <strings.h>

#include <cstring>

#include "platform/Text.h"
#include "utilities/CByteStorage.h"

CString::CString(const char* text) : text_(text ? text : "") {}

CString::CString(const std::string& text) : text_(text) {}

CString& CString::operator=(const char* text) {
  if (text) {
    text_.assign(text);
  } else {
    text_.clear();
  }
  return *this;
}

CString& CString::operator=(const CByteStorage& storage) {
  const char* data = storage.Data();
  const size_t length = storage.Length();
  if (!data || length == 0) {
    text_.clear();
    return *this;
  }
  // A storage filled from the network need not hold a NUL at all.
  const void* nul = std::memchr(data, '\0', length);
  // With length 4, the bytes a, b, NUL, c give "ab"; without a NUL all 4 are taken.
  text_.assign(data, nul ? static_cast<const char*>(nul) - data : length);
  return *this;
}

CString& CString::MakeLower() {
  text_ = plat::text::AsciiLower(std::move(text_));
  return *this;
}

int CString::Compare(const CString& other) const {
  const int result = text_.compare(other.text_);
  // std::string promises only the sign, so it is reduced to -1, 0 or 1.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int CString::CompareNoCase(const char* text) const {
  return strcasecmp(text_.c_str(), text ? text : "");
}
