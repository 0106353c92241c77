#pragma once
// TArgumentMap: named byte buffers (the arguments of a handshake), ordered by
// name like CString. The map owns copies of names and values.
//
// Not synchronised: one thread at a time per instance.

#include <cstddef>
#include <map>

#include "utilities/CByteStorage.h"
#include "utilities/CString.h"

class TArgumentMap {
 public:
  using Map = std::map<CString, CByteStorage>;

  TArgumentMap() = default;
  virtual ~TArgumentMap() = default;

  // Stores a copy of value under name, replacing any value stored there.
  void Add(const char* name, const CByteStorage& value);
  // False when name is absent (out untouched); otherwise assigns its value.
  bool Get(const char* name, CByteStorage& out) const;
  void Clear();

  size_t Size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};
