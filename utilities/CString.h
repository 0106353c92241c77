#pragma once
// CString: the core's byte string. Length-counted and NUL-terminated; ordered
// byte-wise on unsigned values with the shorter string first on a common
// prefix, so it serves as a case-sensitive map key.
//
// Not synchronised: one thread at a time per instance.

#include <cstddef>
#include <string>

class CByteStorage;

class CString {
 public:
  CString() = default;
  // A null pointer gives the empty string.
  CString(const char* text);  // NOLINT(google-explicit-constructor): used as a map key
  explicit CString(const std::string& text);
  CString(const CString& other) = default;
  CString(CString&& other) noexcept = default;
  virtual ~CString() = default;

  CString& operator=(const CString& other) = default;
  CString& operator=(CString&& other) noexcept = default;
  CString& operator=(const char* text);
  // Takes the storage's bytes up to its first NUL, and never beyond its length.
  CString& operator=(const CByteStorage& storage);

  const char* c_str() const { return text_.c_str(); }
  size_t Length() const { return text_.size(); }
  bool IsEmpty() const { return text_.empty(); }
  const std::string& str() const { return text_; }

  // Lower-cases the ASCII capitals, whatever the locale; returns *this.
  CString& MakeLower();
  // Negative, zero or positive by the byte-wise ordering.
  int Compare(const CString& other) const;
  // Case-insensitive comparison; a null pointer compares as the empty string.
  int CompareNoCase(const char* text) const;

  friend bool operator<(const CString& a, const CString& b) { return a.text_ < b.text_; }
  friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }
  friend bool operator!=(const CString& a, const CString& b) { return a.text_ != b.text_; }

 private:
  // std::char_traits<char> compares as unsigned char, which is the ordering
  // the string promises.
  std::string text_;
};
