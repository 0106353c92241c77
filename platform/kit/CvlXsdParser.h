#pragma once
// The kit's schema-driven XML reader: builds the records of one document
// through the reading functions of a module's descriptor tables.
//
// Tokens are bounded: names of 64 bytes, texts (except those of the type
// CvlSchemaPayloadString), attribute values, comments and processing
// instructions of 10240 bytes, 128 levels of elements, a
// document of 1 MiB unless set otherwise. A DOCTYPE is refused, so only the
// predefined and numeric character references exist. A namespace prefix on
// an element name is dropped before matching; attributes whose names start
// with "xmlns" (any letter case) are skipped.
//
// Every failure frees what was built and is logged once at the error level
// in the category "CvlXsdParser". A parse keeps its state to itself: several
// threads may parse at once.

#include <cstddef>
#include <cstdint>

struct CvlAllocator;
struct CvlSchemaParticle;

constexpr uint64_t kCvlXsdDefaultMaxDocument = 1024 * 1024;

// The record the matching root's alloc made, owned by the caller (free it
// with that root's free), or NULL. roots is NULL-terminated; *matched, when
// given, names the root that matched. NULL text or allocator: NULL, nothing
// logged, the allocator untouched. A required child missing at the end of
// its parent reads as its default value, or with requireComplete fails the
// document.
void* CvlXsdParse(const CvlSchemaParticle* const* roots, const char* text, size_t length, CvlAllocator* allocator,
                  const CvlSchemaParticle** matched = nullptr, bool requireComplete = false);

// Stream mode: pieces in, one callback per document. A piece fed with
// complete set ends its document; the reader then starts over for the next.
// The record is freed when the callback returns (the callback copies what
// it keeps); a refusal by the callback is logged ("In packet callback.")
// and reading goes on.
struct CvlXsdStreamParser;
typedef bool (*CvlXsdDocumentCallback)(void* user, const CvlSchemaParticle* root, void* record);

struct CvlXsdError {
  uint32_t line;
  uint32_t column;
  char message[256];
};

CvlXsdStreamParser* CvlXsdStreamParserCreate(const CvlSchemaParticle* const* roots, CvlAllocator* allocator,
                                             CvlXsdDocumentCallback onDocument, void* user);
void CvlXsdStreamParserDestroy(CvlXsdStreamParser* parser);
// The most bytes one document may take.
void CvlXsdStreamParserSetMaxDocument(CvlXsdStreamParser* parser, uint64_t bytes);
// False when the document failed (error, when given, says where and why);
// the reader has then started over, so the next piece begins a document.
bool CvlXsdStreamParserFeed(CvlXsdStreamParser* parser, const char* bytes, size_t length, bool complete,
                            CvlXsdError* error);
