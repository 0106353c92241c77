/*
 * Maps 32-bit numbers or byte strings to pointers with chained buckets, as a map or a multimap.
 * The calls that take a key wrap it in a Key, after checking that it fits the map's kind, and
 * share the internal insert, lookup and erase code. Nodes with equal keys stand next to each other
 * in a chain, which lets a lookup return the first one and a count. Each node keeps its full hash,
 * used to filter comparisons and to move nodes without hashing again. Growth relinks nodes and
 * does not copy them, so their addresses last until they are erased.
 */
#include "platform/kit/CvlHashMap.h"

#include <cstring>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlAssert.h"

namespace {

constexpr const char* kUnit = "CvlHashMap";

// Each step can be undone (the multiplier is odd), so different numbers get different hashes and
// collide only through the modulo in Bucket.
uint32_t HashUInt32(uint32_t key) {
  // Transaction ids and ports are sequential: spread them over the buckets.
  key ^= key >> 16;
  key *= 0x7feb352dU;
  key ^= key >> 15;
  return key;
}

struct Key {
  uint32_t number;
  const char* bytes;
  size_t length;
};

uint32_t HashKey(const CvlHashMap* map, const Key& key) {
  if (map->kind == CVL_HASH_KEY_UINT32) return HashUInt32(key.number);
  CvlString view{const_cast<char*>(key.bytes), static_cast<uint32_t>(key.length), 0, nullptr};
  return CvlStringHash(&view);
}

bool Matches(const CvlHashMap* map, const CvlHashMapNode* node, uint32_t hash, const Key& key) {
  // Different hashes prove different keys, which saves the byte comparison; equal hashes still
  // need it.
  if (node->hash != hash) return false;
  if (map->kind == CVL_HASH_KEY_UINT32) return node->keyUInt32 == key.number;
  return node->keyString.length == key.length &&
         (key.length == 0 || std::memcmp(node->keyString.data, key.bytes, key.length) == 0);
}

CvlHashMapNode** Bucket(const CvlHashMap* map, uint32_t hash) { return &map->buckets[hash % map->bucketCount]; }

// The link that points at the first node of the key, or at the chain's end.
CvlHashMapNode** FindLink(const CvlHashMap* map, uint32_t hash, const Key& key) {
  // Returning the link rather than the node lets callers insert or unlink there without looking
  // for the predecessor, and the bucket head needs no special case.
  CvlHashMapNode** link = Bucket(map, hash);
  while (*link && !Matches(map, *link, hash, key)) link = &(*link)->next;
  return link;
}

void Rehash(CvlHashMap* map) {
  // Doubling would overflow 32 bits. Here, as when memory runs out, the old table stays in use and
  // the chains just grow longer.
  if (map->bucketCount > UINT32_MAX / 2) return;
  const uint32_t count = map->bucketCount * 2;
  auto** buckets = static_cast<CvlHashMapNode**>(CvlAlloc(map->allocator, count * sizeof(CvlHashMapNode*)));
  if (!buckets) return;
  std::memset(buckets, 0, count * sizeof(CvlHashMapNode*));
  // Appending at each new chain's tail keeps equal keys together, in order.
  for (uint32_t b = 0; b < map->bucketCount; ++b) {
    CvlHashMapNode* node = map->buckets[b];
    while (node) {
      CvlHashMapNode* next = node->next;
      // The new bucket comes from the stored hash: hash 21 sits in bucket 5 of 16 and moves to 21
      // of 32, while hash 5 stays in 5.
      CvlHashMapNode** link = &buckets[node->hash % count];
      while (*link) link = &(*link)->next;
      node->next = nullptr;
      *link = node;
      node = next;
    }
  }
  CvlFree(map->allocator, map->buckets, map->bucketCount * sizeof(CvlHashMapNode*));
  map->buckets = buckets;
  map->bucketCount = count;
}

CvlHashMapNode* Insert(CvlHashMap* map, const Key& key, void* value, bool* inserted) {
  if (inserted) *inserted = false;
  const uint32_t hash = HashKey(map, key);
  CvlHashMapNode** link = FindLink(map, hash, key);
  if (*link && !map->multi) return *link;
  // A multimap's new node goes after the run of its key.
  while (*link && Matches(map, *link, hash, key)) link = &(*link)->next;
  auto* node = static_cast<CvlHashMapNode*>(CvlAlloc(map->nodeAllocator, CvlHashMapNodeSize(map)));
  if (!node) return nullptr;
  node->hash = hash;
  node->keyUInt32 = key.number;
  node->value = value;
  if (map->kind == CVL_HASH_KEY_STRING && !CvlStringConstructBytes(&node->keyString, key.bytes, key.length,
                                                                    map->allocator)) {
    CvlStringDestruct(&node->keyString);
    CvlFree(map->nodeAllocator, node, CvlHashMapNodeSize(map));
    return nullptr;
  }
  // Linked only after the key is built, so a failure above leaves the map unchanged.
  node->next = *link;
  *link = node;
  ++map->count;
  if (inserted) *inserted = true;
  // Grows at more than two nodes a bucket on average: with 16 buckets the 33rd node doubles the
  // table. The new node is valid even if the growth fails.
  if (map->count > static_cast<size_t>(map->bucketCount) * 2) Rehash(map);
  return node;
}

size_t EqualRange(const CvlHashMap* map, const Key& key, CvlHashMapNode** first) {
  const uint32_t hash = HashKey(map, key);
  // For an absent key the link is the chain's end, so first becomes null and the count 0.
  CvlHashMapNode* node = *FindLink(map, hash, key);
  *first = node;
  size_t n = 0;
  for (; node && Matches(map, node, hash, key); node = node->next) ++n;
  return n;
}

void FreeNode(CvlHashMap* map, CvlHashMapNode* node) {
  if (map->kind == CVL_HASH_KEY_STRING) CvlStringDestruct(&node->keyString);
  CvlFree(map->nodeAllocator, node, CvlHashMapNodeSize(map));
}

size_t EraseKey(CvlHashMap* map, const Key& key) {
  const uint32_t hash = HashKey(map, key);
  CvlHashMapNode** link = FindLink(map, hash, key);
  size_t n = 0;
  while (*link && Matches(map, *link, hash, key)) {
    CvlHashMapNode* node = *link;
    *link = node->next;
    FreeNode(map, node);
    --map->count;
    ++n;
  }
  return n;
}

Key NumberKey(const CvlHashMap* map, uint32_t number, const char* function) {
  CVL_ASSERT(map->kind == CVL_HASH_KEY_UINT32, function, kUnit);
  return Key{number, nullptr, 0};
}

Key StringKey(const CvlHashMap* map, const char* bytes, size_t length, const char* function) {
  // Must come before any node is read: nodes of a number map are allocated without keyString, so a
  // string lookup there would read past them.
  CVL_ASSERT(map->kind == CVL_HASH_KEY_STRING, function, kUnit);
  return Key{0, bytes, length};
}

}  // namespace

CvlHashMap* CvlHashMapConstruct(CvlHashMap* map, CvlHashKeyKind kind, bool multi, uint32_t bucketCount,
                                CvlAllocator* allocator, CvlAllocator* nodeAllocator) {
  map->kind = kind;
  map->multi = multi;
  map->count = 0;
  map->allocator = allocator ? allocator : CvlAllocatorDefault();
  map->nodeAllocator = nodeAllocator ? nodeAllocator : map->allocator;
  map->bucketCount = bucketCount ? bucketCount : 16;
  map->buckets =
      static_cast<CvlHashMapNode**>(CvlAlloc(map->allocator, map->bucketCount * sizeof(CvlHashMapNode*)));
  if (!map->buckets) {
    // Lets Destruct run on the failed map: it visits no bucket, and CvlFree ignores the null
    // table.
    map->bucketCount = 0;
    return nullptr;
  }
  std::memset(map->buckets, 0, map->bucketCount * sizeof(CvlHashMapNode*));
  return map;
}

void CvlHashMapDestruct(CvlHashMap* map) {
  for (uint32_t b = 0; b < map->bucketCount; ++b) {
    for (CvlHashMapNode* node = map->buckets[b]; node;) {
      CvlHashMapNode* next = node->next;
      FreeNode(map, node);
      node = next;
    }
  }
  CvlFree(map->allocator, map->buckets, map->bucketCount * sizeof(CvlHashMapNode*));
  map->buckets = nullptr;
  map->bucketCount = 0;
  map->count = 0;
}

size_t CvlHashMapSize(const CvlHashMap* map) { return map->count; }

size_t CvlHashMapNodeSize(const CvlHashMap* map) {
  // A number map's node ends where keyString begins, so the fields it uses must be declared before
  // that one. A block pool given as nodeAllocator needs blocks of at least this size.
  return map->kind == CVL_HASH_KEY_STRING ? sizeof(CvlHashMapNode) : offsetof(CvlHashMapNode, keyString);
}

CvlHashMapNode* CvlHashMapFindUInt32(const CvlHashMap* map, uint32_t key) {
  CvlHashMapNode* first;
  EqualRange(map, NumberKey(map, key, "CvlHashMapFindUInt32"), &first);
  return first;
}

CvlHashMapNode* CvlHashMapFindString(const CvlHashMap* map, const CvlString* key) {
  CvlHashMapNode* first;
  EqualRange(map, StringKey(map, key->data, key->length, "CvlHashMapFindString"), &first);
  return first;
}

CvlHashMapNode* CvlHashMapFindCStr(const CvlHashMap* map, const char* key) {
  CvlHashMapNode* first;
  EqualRange(map, StringKey(map, key, std::strlen(key), "CvlHashMapFindCStr"), &first);
  return first;
}

CvlHashMapNode* CvlHashMapInsertUInt32(CvlHashMap* map, uint32_t key, void* value, bool* inserted) {
  return Insert(map, NumberKey(map, key, "CvlHashMapInsertUInt32"), value, inserted);
}

CvlHashMapNode* CvlHashMapInsertString(CvlHashMap* map, const CvlString* key, void* value, bool* inserted) {
  return Insert(map, StringKey(map, key->data, key->length, "CvlHashMapInsertString"), value, inserted);
}

CvlHashMapNode* CvlHashMapInsertCStr(CvlHashMap* map, const char* key, void* value, bool* inserted) {
  return Insert(map, StringKey(map, key, std::strlen(key), "CvlHashMapInsertCStr"), value, inserted);
}

size_t CvlHashMapEqualRangeUInt32(const CvlHashMap* map, uint32_t key, CvlHashMapNode** first) {
  return EqualRange(map, NumberKey(map, key, "CvlHashMapEqualRangeUInt32"), first);
}

size_t CvlHashMapEqualRangeString(const CvlHashMap* map, const CvlString* key, CvlHashMapNode** first) {
  return EqualRange(map, StringKey(map, key->data, key->length, "CvlHashMapEqualRangeString"), first);
}

void CvlHashMapErase(CvlHashMap* map, CvlHashMapNode* node) {
  // Follows the chain by address, not by key, so among equal keys just this node goes. The node
  // must still be in the map, as its hash picks the bucket.
  CvlHashMapNode** link = Bucket(map, node->hash);
  while (*link && *link != node) link = &(*link)->next;
  CVL_ASSERT(*link == node, "CvlHashMapErase", kUnit);
  *link = node->next;
  FreeNode(map, node);
  --map->count;
}

size_t CvlHashMapEraseUInt32(CvlHashMap* map, uint32_t key) {
  return EraseKey(map, NumberKey(map, key, "CvlHashMapEraseUInt32"));
}

size_t CvlHashMapEraseString(CvlHashMap* map, const CvlString* key) {
  return EraseKey(map, StringKey(map, key->data, key->length, "CvlHashMapEraseString"));
}

void CvlHashMapWalk(CvlHashMap* map, bool (*visit)(CvlHashMap* map, CvlHashMapNode* node, void* user), void* user) {
  for (uint32_t b = 0; b < map->bucketCount; ++b) {
    for (CvlHashMapNode* node = map->buckets[b]; node;) {
      // Read before the visit, so visit may erase the node it is given. It must not erase the
      // following one, nor insert, since a rehash would relink the chains under the walk.
      CvlHashMapNode* next = node->next;
      if (!visit(map, node, user)) return;
      node = next;
    }
  }
}
