#pragma once
// What the document targets share: a document that read is written in every
// form (with and without the namespace, long and compact), and each form must
// read back equal.

#include <initializer_list>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlString.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {

// mayRefuse: a form may fail to read at all (a reader's leniency that its
// writer does not mirror), but never read as something else.
template <typename T, typename Write, typename Read, typename Equal, typename Delete>
void WrittenFormsReadBack(const T* d, Write write, Read read, Equal equal, Delete remove,
                          bool mayRefuse = false) {
  for (bool withNamespace : {false, true})
    for (bool compact : {false, true}) {
      CvlString out;
      CvlStringConstruct(&out, nullptr);
      Check(write(d, withNamespace, compact, &out));
      T* again = read(CvlStringCStr(&out), CvlStringLength(&out), CvlAllocatorDefault());
      Check(again != nullptr ? equal(again, d) : mayRefuse);
      remove(again);
      CvlStringDestruct(&out);
    }
}

}  // namespace fuzzsupport
