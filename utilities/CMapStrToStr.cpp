/*
 * Wraps std::map so that a missed look-up reports false instead of inserting an entry.
 */
#include "utilities/CMapStrToStr.h"

void CMapStrToStr::Assign(const CString& key, const CString& value) { map_[key] = value; }

bool CMapStrToStr::Lookup(const CString& key, CString& out) const {
  const auto found = map_.find(key);
  if (found == map_.end()) return false;
  out = found->second;
  return true;
}
