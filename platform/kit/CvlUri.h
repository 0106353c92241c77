#pragma once
// Signalling URIs of the SIP-like form the conference protocols use:
//   scheme ":" [user "@"] host [":" port] *(";" name ["=" value])
// with an IPv6 host in brackets. Parsing is strict (no white space, a port
// of 1 to 65535, a non-empty host); text written back is the same text.
// Parameter names compare without regard to ASCII letter case. Storing
// operations give NULL or false when memory runs out. One thread at a time.

#include <cstddef>
#include <cstdint>

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;

struct CvlUriParameter {
  CvlString name;
  CvlString value;
  bool hasValue;
};

CvlUriParameter* CvlUriParameterConstructCopy(CvlUriParameter* p, const CvlUriParameter* source);
CvlUriParameter* CvlUriParameterAssign(CvlUriParameter* p, const CvlUriParameter* source);
void CvlUriParameterDestruct(CvlUriParameter* p);
bool CvlUriParameterEqual(const CvlUriParameter* a, const CvlUriParameter* b);

CVL_VECTOR_DECLARE(CvlUriParameter);

struct CvlUri {
  CvlString scheme;
  CvlString user;     // empty: no user part
  CvlString host;     // without brackets
  uint32_t port;      // 0: none
  CvlVector_CvlUriParameter parameters;
  CvlAllocator* allocator;
};

// An empty URI (writes as nothing; not a valid URI until filled).
CvlUri* CvlUriConstruct(CvlUri* uri, CvlAllocator* allocator);
// Constructs uri from text; false (uri left empty, still to be destructed)
// when the text is not a URI or memory runs out.
bool CvlUriParse(const char* text, CvlUri* uri, CvlAllocator* allocator);
// "scip:[user@]host:port;transport=<transport>"; user may be NULL or "".
CvlUri* CvlUriConstructScip(CvlUri* uri, const char* user, const char* host, uint32_t port,
                            const char* transport, CvlAllocator* allocator);
// Copies with the source's allocator.
CvlUri* CvlUriConstructCopy(CvlUri* uri, const CvlUri* source);
CvlUri* CvlUriAssign(CvlUri* uri, const CvlUri* source);
void CvlUriDestruct(CvlUri* uri);
bool CvlUriEqual(const CvlUri* a, const CvlUri* b);

void CvlUriClearUser(CvlUri* uri);
// Sets the parameter (replacing the value of one of the same name); a NULL
// value gives a parameter without "=".
bool CvlUriAddParameter(CvlUri* uri, const char* name, const char* value);
// The parameter of that name, or NULL.
const CvlUriParameter* CvlUriFindParameter(const CvlUri* uri, const char* name);

// Appends the text form to out.
bool CvlUriToText(const CvlUri* uri, CvlString* out);
// Writes the text form and a NUL into buffer; false when it does not fit.
bool CvlUriPrint(const CvlUri* uri, char* buffer, size_t size);

CVL_VECTOR_DECLARE(CvlUri);
