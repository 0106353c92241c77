#pragma once
// CMapStrToStr: an ordered map of CString to CString (one ini section). Keys
// are case-sensitive; callers that want case-insensitive names lower-case
// them first.
//
// Not synchronised: one thread at a time per instance.

#include <cstddef>
#include <map>

#include "utilities/CString.h"

class CMapStrToStr {
 public:
  using Map = std::map<CString, CString>;

  CMapStrToStr() = default;
  virtual ~CMapStrToStr() = default;

  // Inserts key, or replaces the value stored under it.
  void Assign(const CString& key, const CString& value);
  // False when key is absent (out untouched); otherwise copies its value.
  bool Lookup(const CString& key, CString& out) const;

  size_t Size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};
