#pragma once
// The in-place filter the media-model lists share: walks from the first
// entry, erases every entry keep() refuses and goes on with the entry that
// moved into its place, so kept entries stay in order. keep may adjust the
// entry it keeps.

#include "platform/kit/CvlVector.h"

template <typename T, typename Keep>
void CvlListKeepIf(CvlVector<T>* list, T* (*erase)(CvlVector<T>*, T*), Keep keep) {
  T* entry = list->begin;
  while (entry != list->end) entry = keep(entry) ? entry + 1 : erase(list, entry);
}
