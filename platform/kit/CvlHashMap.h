#pragma once
// Hash maps and multimaps keyed by a kit string or a 32-bit number, values
// are pointers the caller owns. Chained buckets (16 at first unless asked
// otherwise), doubled when the map holds more than twice as many entries as
// buckets (a failed doubling only costs speed). Nodes come from the node
// allocator (a block pool's allocator fits), bucket arrays and string keys
// from the map's allocator. Equal keys of a multimap stay next to each
// other; otherwise order means nothing. One thread at a time.

#include <cstddef>
#include <cstdint>

#include "platform/kit/CvlString.h"

struct CvlAllocator;

enum CvlHashKeyKind { CVL_HASH_KEY_UINT32 = 0, CVL_HASH_KEY_STRING = 1 };

struct CvlHashMapNode {
  CvlHashMapNode* next;
  uint32_t hash;
  uint32_t keyUInt32;   // number maps
  void* value;
  CvlString keyString;  // string maps only; a number map's nodes end before it
};

struct CvlHashMap {
  CvlHashMapNode** buckets;
  uint32_t bucketCount;
  size_t count;
  CvlHashKeyKind kind;
  bool multi;
  CvlAllocator* allocator;
  CvlAllocator* nodeAllocator;
};

// bucketCount 0 means 16; NULL nodeAllocator means allocator. NULL when the
// buckets cannot be had.
CvlHashMap* CvlHashMapConstruct(CvlHashMap* map, CvlHashKeyKind kind, bool multi, uint32_t bucketCount,
                                CvlAllocator* allocator, CvlAllocator* nodeAllocator);
// Frees every node; values are left to the caller (walk first to free them).
void CvlHashMapDestruct(CvlHashMap* map);
size_t CvlHashMapSize(const CvlHashMap* map);
// Bytes a node of this map takes from its node allocator.
size_t CvlHashMapNodeSize(const CvlHashMap* map);

// The (first) node holding the key, or NULL.
CvlHashMapNode* CvlHashMapFindUInt32(const CvlHashMap* map, uint32_t key);
CvlHashMapNode* CvlHashMapFindString(const CvlHashMap* map, const CvlString* key);
CvlHashMapNode* CvlHashMapFindCStr(const CvlHashMap* map, const char* key);

// Map: the node holding the key, made with value when the key was absent
// (*inserted tells which; it may be NULL). Multimap: always a new node,
// placed after the nodes of the same key. NULL when out of memory.
CvlHashMapNode* CvlHashMapInsertUInt32(CvlHashMap* map, uint32_t key, void* value, bool* inserted);
CvlHashMapNode* CvlHashMapInsertString(CvlHashMap* map, const CvlString* key, void* value, bool* inserted);
CvlHashMapNode* CvlHashMapInsertCStr(CvlHashMap* map, const char* key, void* value, bool* inserted);

// The nodes of one key: *first (NULL when none) and the count; the others
// follow first through next.
size_t CvlHashMapEqualRangeUInt32(const CvlHashMap* map, uint32_t key, CvlHashMapNode** first);
size_t CvlHashMapEqualRangeString(const CvlHashMap* map, const CvlString* key, CvlHashMapNode** first);

// Removes one node of this map.
void CvlHashMapErase(CvlHashMap* map, CvlHashMapNode* node);
// Removes every node of the key; the number removed.
size_t CvlHashMapEraseUInt32(CvlHashMap* map, uint32_t key);
size_t CvlHashMapEraseString(CvlHashMap* map, const CvlString* key);

// Calls visit for each node until it returns false. visit may erase the node
// it was given, and no other.
void CvlHashMapWalk(CvlHashMap* map, bool (*visit)(CvlHashMap* map, CvlHashMapNode* node, void* user), void* user);
