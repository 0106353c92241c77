#pragma once
// Whether a shared object may be filled again: p is its only owner, and the
// owners that let it go, on whatever thread, are done with it. use_count()
// alone reads the count without ordering; copying the pointer is a
// read-modify-write of the count that orders this thread after their
// releases, so what they read or wrote of the object happened before.
#include <memory>

namespace bosh {

template <class T>
bool sole_owner(const std::shared_ptr<T>& p) {
  if (!p || p.use_count() != 1) return false;
  const std::shared_ptr<T> ordered = p;
  return true;
}

}  // namespace bosh
