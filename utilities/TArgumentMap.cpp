/*
 * Stores and finds byte buffers in a map keyed by CString.
 */
#include "utilities/TArgumentMap.h"

void TArgumentMap::Add(const char* name, const CByteStorage& value) {
  const CString key(name);
  const auto found = map_.find(key);
  // An existing entry is assigned, because emplace would leave its old value in place.
  if (found != map_.end()) {
    found->second = value;
  } else {
    map_.emplace(key, value);
  }
}

bool TArgumentMap::Get(const char* name, CByteStorage& out) const {
  const auto found = map_.find(CString(name));
  if (found == map_.end()) return false;
  out = found->second;
  return true;
}

void TArgumentMap::Clear() { map_.clear(); }
