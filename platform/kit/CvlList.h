#pragma once
// An intrusive doubly linked list: the node lives inside the record that is
// listed, so linking never allocates and never fails. One thread at a time
// (the owner's lock guards it).

#include <cstddef>

struct CvlListNode {
  CvlListNode* prev;
  CvlListNode* next;
};

struct CvlList {
  CvlListNode head;  // sentinel: head.next is the first node
  size_t count;
};

void CvlListConstruct(CvlList* list);
bool CvlListEmpty(const CvlList* list);
size_t CvlListSize(const CvlList* list);
void CvlListPushBack(CvlList* list, CvlListNode* node);
void CvlListPushFront(CvlList* list, CvlListNode* node);
// The node must be in this list.
void CvlListRemove(CvlList* list, CvlListNode* node);
// NULL when empty.
CvlListNode* CvlListFront(const CvlList* list);
CvlListNode* CvlListBack(const CvlList* list);
// The node after node; NULL after the last one.
CvlListNode* CvlListNext(const CvlList* list, const CvlListNode* node);

// The record of type Type whose member Member is node.
#define CVL_LIST_ENTRY(node, Type, Member) \
  reinterpret_cast<Type*>(reinterpret_cast<char*>(node) - offsetof(Type, Member))
