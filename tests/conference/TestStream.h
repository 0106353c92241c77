/*
 * Fills one stream field by field from short-lived locals: scalars, key, primary category,
 * category list, tags, unparsed fragments and numbers. A local is destructed or reused after its
 * setter has run, so the stream has to hold copies. The ok chain skips the remaining fallible
 * setters after a failure, while the constructs and destructs still run, and the result tells
 * whether the stream is complete.
 */
#pragma once
// The test schema's stream with every optional field filled, for the writer
// and the reader tests.

#include "conference/CvlRecordTest.h"

// Fills a stream constructed with its required fields; text goes into the
// kept attribute, the primary body and the first tag.
inline bool FillTestStream(CvlTestStream* s, const char* text, CvlAllocator* allocator) {
  CvlTestStreamSetDirection(s, 2);
  CvlTestStreamSetPort(s, 5004);
  bool ok = CvlTestStreamSetUnparsedAttrCStr(s, text) != nullptr;
  CvlTestKeyIndex key;
  CvlTestKeyIndexConstruct(&key, 1, 4, allocator);
  ok = ok && CvlTestStreamSetKey(s, &key);
  CvlTestStreamSetMode(s, 3);
  CvlTestCategory category;
  CvlTestCategoryConstructDefault(&category, allocator);
  ok = ok && CvlTestCategorySetBodyCStr(&category, text) && CvlTestStreamSetPrimary(s, &category);
  CvlVector_CvlTestCategory list;
  CvlVector_CvlTestCategoryConstruct(&list, allocator);
  CvlTestSize size;
  CvlTestSizeConstruct(&size, 3, -4, allocator);
  // One category is reused and grows between pushes: the first entry has body and size, the second
  // adds mode 1, the third the unparsed element. The primary was set earlier and has no size.
  ok = ok && CvlTestCategorySetSize(&category, &size) && CvlVector_CvlTestCategoryPushBack(&list, &category);
  ok = ok && CvlTestCategorySetMode(&category, 1) && CvlVector_CvlTestCategoryPushBack(&list, &category);
  ok = ok && CvlTestCategorySetUnparsedCStr(&category, "<x a=\"1\"></x>") &&
       CvlVector_CvlTestCategoryPushBack(&list, &category);
  ok = ok && CvlTestStreamSetCategories(s, &list);
  CvlVector_CvlTestCategoryDestruct(&list);
  CvlTestCategoryDestruct(&category);
  CvlVector_CvlString texts;
  CvlVector_CvlStringConstruct(&texts, allocator);
  ok = ok && CvlVector_CvlStringPushBackCStr(&texts, text) && CvlVector_CvlStringPushBackCStr(&texts, "b");
  ok = ok && CvlTestStreamSetTag(s, &texts);
  // Without the clear, the unparsed list would also carry the two tags.
  CvlVector_CvlStringClear(&texts);
  ok = ok && CvlVector_CvlStringPushBackCStr(&texts, "<z></z>") && CvlTestStreamSetUnparsed(s, &texts);
  CvlVector_CvlStringDestruct(&texts);
  CvlVector_CvlUInt32 numbers;
  CvlVector_CvlUInt32Construct(&numbers, allocator);
  const CvlUInt32 one = 1, two = 2;
  ok = ok && CvlVector_CvlUInt32PushBack(&numbers, &one) && CvlVector_CvlUInt32PushBack(&numbers, &two);
  ok = ok && CvlTestStreamSetNumber(s, &numbers);
  CvlVector_CvlUInt32Destruct(&numbers);
  return ok;
}
