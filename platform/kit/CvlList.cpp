/*
 * Keeps a circular doubly linked list closed by a sentinel head, so linking and unlinking never
 * have to test for an end. Both pushes go through LinkAfter and then raise the count, which the
 * front and back getters consult before following a link.
 */
#include "platform/kit/CvlList.h"

void CvlListConstruct(CvlList* list) {
  // The head points at itself, so a constructed list must stay at its address.
  list->head.prev = list->head.next = &list->head;
  list->count = 0;
}

bool CvlListEmpty(const CvlList* list) { return list->count == 0; }

size_t CvlListSize(const CvlList* list) { return list->count; }

namespace {
void LinkAfter(CvlListNode* where, CvlListNode* node) {
  node->prev = where;
  node->next = where->next;
  where->next->prev = node;
  where->next = node;
}
}  // namespace

void CvlListPushBack(CvlList* list, CvlListNode* node) {
  LinkAfter(list->head.prev, node);
  ++list->count;
}

void CvlListPushFront(CvlList* list, CvlListNode* node) {
  LinkAfter(&list->head, node);
  ++list->count;
}

void CvlListRemove(CvlList* list, CvlListNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = nullptr;
  --list->count;
}

CvlListNode* CvlListFront(const CvlList* list) { return list->count ? list->head.next : nullptr; }

CvlListNode* CvlListBack(const CvlList* list) { return list->count ? list->head.prev : nullptr; }

CvlListNode* CvlListNext(const CvlList* list, const CvlListNode* node) {
  return node->next == &list->head ? nullptr : node->next;
}
