#pragma once
// The descriptor tables of schema-bound records: constant data generated
// with each module's records, describing elements, types and attributes to
// the kit's schema-driven reader. A table set is a graph rooted at the
// document roots (a NULL-terminated list of root particles).

#include <cstddef>
#include <cstdint>

struct CvlAllocator;
struct CvlSchemaType;

// Particle kinds: a group with a record of its own (read like a sequence),
// choice, sequence, the extension base of a derived type, element, and a
// group with a record of its own whose members come in any order, each at
// most once.
enum {
  CVL_SCHEMA_GROUP = 1,
  CVL_SCHEMA_CHOICE = 2,
  CVL_SCHEMA_SEQUENCE = 3,
  CVL_SCHEMA_BASE = 4,
  CVL_SCHEMA_ELEMENT = 5,
  CVL_SCHEMA_ALL = 6,
};
// maxOccurs of an unbounded particle.
enum : uint32_t { CVL_SCHEMA_UNBOUNDED = 0x1FFFFFFF };
// Attribute uses.
enum { CVL_SCHEMA_REQUIRED = 1, CVL_SCHEMA_OPTIONAL = 3, CVL_SCHEMA_ANY_ATTRIBUTE = 4 };

struct CvlSchemaParticle {
  uint32_t kind;
  const char* name;  // long name; "" for groups, choices and bases
  uint32_t minOccurs;
  uint32_t maxOccurs;
  bool wildcard;  // the kept unknown elements
  const CvlSchemaType* type;
  const char* shortName;  // NULL when the element has one name
  size_t childCount;
  const CvlSchemaParticle* const* children;
  // The reading functions, NULL for sequences and bases (a base's elements
  // are read into the derived record itself, which starts with its base).
  // alloc makes the particle's value (for maxOccurs above 1 an empty
  // vector), allocItem one item; attach stores a copy of a finished value
  // into the parent record (a member's into its choice holder), append a
  // copy of an item into the vector; both give false when memory runs out.
  // free and freeItem destroy a value and release its storage.
  void* (*alloc)(CvlAllocator* allocator);
  bool (*attach)(void* parent, void* value);
  void* (*allocItem)(CvlAllocator* allocator);
  void (*free)(void* value, CvlAllocator* allocator);
  bool (*append)(void* vector, void* item);
  void (*freeItem)(void* item, CvlAllocator* allocator);
};

struct CvlSchemaAttribute {
  const char* name;
  const CvlSchemaType* type;
  uint32_t use;
  bool hasDefault;
  const char* defaultText;
  // Converts the text by the attribute's type and stores it in the record
  // with its presence flag; false when memory runs out.
  bool (*set)(void* record, const char* text, size_t length, CvlAllocator* allocator);
};

// Turns the text of a simple value into its storage (a CvlString, an int32_t,
// a uint32_t or a bool); check accepts or refuses the converted value.
struct CvlSchemaConverter {
  const char* name;
  bool (*convert)(void* value, const char* text, size_t length);
  bool (*check)(const CvlSchemaType* type, const void* value);
};

struct CvlSchemaType {
  const char* name;
  const CvlSchemaParticle* base;
  const CvlSchemaParticle* choice;
  const CvlSchemaParticle* sequence;
  size_t attributeCount;
  const CvlSchemaAttribute* const* attributes;
  const char* const* enumerations;  // NULL-terminated, or NULL
  const CvlSchemaType* baseSimpleType;
  const CvlSchemaConverter* converter;
};

// The built-in simple types: strings as they stand; integers as strtol and
// strtoul with base 0; booleans true exactly for "true" in any letter case.
extern const CvlSchemaType CvlSchemaString;
// A string that carries a whole document as its text: the reader bounds it
// by the document's size, not by the limit of one text.
extern const CvlSchemaType CvlSchemaPayloadString;
extern const CvlSchemaType CvlSchemaSignedInteger;
extern const CvlSchemaType CvlSchemaUnsignedInteger;
extern const CvlSchemaType CvlSchemaBoolean;
// Raw XML kept as a string: the simple content of this type is read as the
// element's inner XML, byte for byte.
extern const CvlSchemaType CvlSchemaAnyType;

// Numbers as a 32-bit C library's strtoul and strtol with base 0 read them:
// leading white space and a sign, then hexadecimal after "0x", octal after a
// leading 0, decimal otherwise; what follows the number is ignored and no
// number gives 0. Out of range saturates (a negated unsigned value wraps, so
// "-1" is 4294967295).
uint32_t CvlParseU32(const char* text, size_t length);
int32_t CvlParseI32(const char* text, size_t length);
