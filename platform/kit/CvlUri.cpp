/*
 * Turns text shaped like scheme:user@host:port;name=value into separate strings, and builds,
 * edits, compares and prints the result. ParseInto works from left to right with pointers into the
 * caller's text, copies out each part once its bytes pass the checks, and hands the tail from the
 * first ';' to ParseParameters. A failure midway leaves some parts filled, so CvlUriParse discards
 * them and returns an empty URI. Escapes are not decoded: a '%' is an ordinary byte. Port 0 stands
 * for no port throughout.
 */
#include "platform/kit/CvlUri.h"

#include <cctype>
#include <cstring>

#include "platform/kit/CvlAllocator.h"

CVL_VECTOR_DEFINE(CvlUriParameter, "CvlUri")
CVL_VECTOR_DEFINE(CvlUri, "CvlUri")

namespace {

bool IsSchemeByte(char c, bool first) {
  // The ctype functions need a value in unsigned char range; a negative char would be undefined
  // behaviour.
  const auto u = static_cast<unsigned char>(c);
  return std::isalpha(u) || (!first && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
}

// Bytes a user, host name or parameter may hold: printable ASCII without
// the separators of this grammar and the characters that end a URI in text.
bool IsPartByte(char c, const char* alsoExcluded) {
  const auto u = static_cast<unsigned char>(c);
  // This must come before the strchr tests, since strchr given a NUL byte would match the set's
  // own terminator.
  if (u <= 0x20 || u >= 0x7f) return false;
  if (std::strchr("<>\"", c)) return false;
  return std::strchr(alsoExcluded, c) == nullptr;
}

bool AllBytes(const char* from, const char* to, const char* excluded) {
  // An empty range fails, so a caller that allows an empty part has to test for it first, as the
  // parameter value does.
  if (from == to) return false;
  for (const char* p = from; p < to; ++p)
    if (!IsPartByte(*p, excluded)) return false;
  return true;
}

bool Bytes(CvlString* s, const char* from, const char* to) {
  return CvlStringAssignBytes(s, from, static_cast<size_t>(to - from)) != nullptr;
}

void ConstructParameter(CvlUriParameter* p, CvlAllocator* allocator) {
  CvlStringConstruct(&p->name, allocator);
  CvlStringConstruct(&p->value, allocator);
  p->hasValue = false;
}

// Takes ";transport=udp;lr" in two rounds: name "transport" with value "udp", then "lr" with
// hasValue false. ";x=" keeps hasValue true with an empty value, while ";;" fails on the empty
// name. Repeated names are not rejected.
bool ParseParameters(const char* at, CvlUri* uri) {
  while (*at) {
    if (*at != ';') return false;
    ++at;
    const char* end = at;
    while (*end && *end != ';') ++end;
    // The search stops at this parameter's end, so in ";a;b=1" the '=' is not credited to "a".
    const char* eq = static_cast<const char*>(std::memchr(at, '=', static_cast<size_t>(end - at)));
    const char* nameEnd = eq ? eq : end;
    if (!AllBytes(at, nameEnd, ";=@?")) return false;
    if (eq && eq + 1 != end && !AllBytes(eq + 1, end, ";=@?")) return false;
    CvlUriParameter p;
    ConstructParameter(&p, uri->allocator);
    p.hasValue = eq != nullptr;
    const bool ok = Bytes(&p.name, at, nameEnd) && (!eq || CvlStringAssignBytes(&p.value, eq + 1, end - eq - 1)) &&
                    CvlVector_CvlUriParameterPushBack(&uri->parameters, &p);
    // The temporary is released on success and failure alike, before the result is looked at.
    CvlUriParameterDestruct(&p);
    if (!ok) return false;
    at = end;
  }
  return true;
}

// For "scip:bob@[2001:db8::1]:5060;transport=udp" this stores scheme "scip", user "bob", host
// "2001:db8::1" and port 5060, then passes on ";transport=udp".
bool ParseInto(const char* text, CvlUri* uri) {
  const char* colon = std::strchr(text, ':');
  if (!colon || colon == text) return false;
  for (const char* p = text; p < colon; ++p)
    if (!IsSchemeByte(*p, p == text)) return false;
  if (!Bytes(&uri->scheme, text, colon)) return false;

  const char* rest = colon + 1;
  const char* paramsAt = std::strchr(rest, ';');
  // The searches for '@', ']' and the port's ':' end here, so a ':' inside a parameter value is
  // not taken for a port.
  const char* hostPartEnd = paramsAt ? paramsAt : rest + std::strlen(rest);
  const char* at = static_cast<const char*>(std::memchr(rest, '@', static_cast<size_t>(hostPartEnd - rest)));
  const char* hostStart = rest;
  if (at) {
    // Leaving out the user is fine, but "scip:@host" fails because the part before '@' is empty. A
    // ':' is allowed, so "a:b" is a valid user.
    if (!AllBytes(rest, at, "@;?") || !Bytes(&uri->user, rest, at)) return false;
    hostStart = at + 1;
  }
  const char* hostEnd;
  const char* afterHost;
  if (*hostStart == '[') {
    hostEnd = static_cast<const char*>(std::memchr(hostStart, ']', static_cast<size_t>(hostPartEnd - hostStart)));
    if (!hostEnd || hostEnd == hostStart + 1) return false;
    // Checks only which characters occur, not whether they form a valid address.
    for (const char* p = hostStart + 1; p < hostEnd; ++p)
      if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != ':' && *p != '.') return false;
    // Stored without the brackets; CvlUriToText puts them back.
    if (!Bytes(&uri->host, hostStart + 1, hostEnd)) return false;
    afterHost = hostEnd + 1;
  } else {
    hostEnd = static_cast<const char*>(std::memchr(hostStart, ':', static_cast<size_t>(hostPartEnd - hostStart)));
    if (!hostEnd) hostEnd = hostPartEnd;
    if (!AllBytes(hostStart, hostEnd, "@;?:[]/") || !Bytes(&uri->host, hostStart, hostEnd)) return false;
    afterHost = hostEnd;
  }
  if (afterHost < hostPartEnd) {
    // Six characters are the ':' and five digits, so the number below cannot exceed 99999 and
    // cannot overflow. ":65535" gets through, ":065535" does not, and a lone ':' fails.
    if (*afterHost != ':' || afterHost + 1 == hostPartEnd || hostPartEnd - afterHost > 6) return false;
    uint32_t port = 0;
    for (const char* p = afterHost + 1; p < hostPartEnd; ++p) {
      if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
      port = port * 10 + static_cast<uint32_t>(*p - '0');
    }
    // A written 0 is refused because a stored 0 already means that no port was given.
    if (port == 0 || port > 65535) return false;
    uri->port = port;
  }
  return ParseParameters(hostPartEnd, uri);
}

}  // namespace

CvlUriParameter* CvlUriParameterConstructCopy(CvlUriParameter* p, const CvlUriParameter* source) {
  p->hasValue = source->hasValue;
  // Constructed before any copy can fail, because the failure path destructs both strings.
  CvlStringConstruct(&p->value, source->value.allocator);
  if (!CvlStringConstructCopy(&p->name, &source->name) || !CvlStringAssign(&p->value, &source->value)) {
    CvlUriParameterDestruct(p);
    return nullptr;
  }
  return p;
}

CvlUriParameter* CvlUriParameterAssign(CvlUriParameter* p, const CvlUriParameter* source) {
  if (!CvlStringAssign(&p->name, &source->name) || !CvlStringAssign(&p->value, &source->value)) return nullptr;
  // Set last, so a failed assignment keeps the old flag, though the name may already be the new
  // one.
  p->hasValue = source->hasValue;
  return p;
}

void CvlUriParameterDestruct(CvlUriParameter* p) {
  CvlStringDestruct(&p->name);
  CvlStringDestruct(&p->value);
}

bool CvlUriParameterEqual(const CvlUriParameter* a, const CvlUriParameter* b) {
  // Names ignore ASCII case. A bare "x" and "x=" differ through hasValue, although both values are
  // empty.
  return CvlStrCaseCmpAscii(CvlStringCStr(&a->name), CvlStringCStr(&b->name)) == 0 && a->hasValue == b->hasValue &&
         CvlStringEqual(&a->value, &b->value);
}

CvlUri* CvlUriConstruct(CvlUri* uri, CvlAllocator* allocator) {
  uri->allocator = allocator ? allocator : CvlAllocatorDefault();
  CvlStringConstruct(&uri->scheme, uri->allocator);
  CvlStringConstruct(&uri->user, uri->allocator);
  CvlStringConstruct(&uri->host, uri->allocator);
  uri->port = 0;
  CvlVector_CvlUriParameterConstruct(&uri->parameters, uri->allocator);
  return uri;
}

// Treats uri as raw memory, so one already in use must be destructed first. After a failure it is
// constructed and empty, and the caller may destruct it either way.
bool CvlUriParse(const char* text, CvlUri* uri, CvlAllocator* allocator) {
  CvlUriConstruct(uri, allocator);
  if (text && ParseInto(text, uri)) return true;
  CvlUriDestruct(uri);
  CvlUriConstruct(uri, allocator);
  return false;
}

// Unlike CvlUriParse, a failure leaves uri destructed. The parts are not checked against the
// grammar, and a NULL transport adds a bare "transport" parameter.
CvlUri* CvlUriConstructScip(CvlUri* uri, const char* user, const char* host, uint32_t port,
                            const char* transport, CvlAllocator* allocator) {
  CvlUriConstruct(uri, allocator);
  if (CvlStringAssignCStr(&uri->scheme, "scip") && CvlStringAssignCStr(&uri->user, user) &&
      CvlStringAssignCStr(&uri->host, host) && CvlUriAddParameter(uri, "transport", transport)) {
    uri->port = port;
    return uri;
  }
  CvlUriDestruct(uri);
  return nullptr;
}

CvlUri* CvlUriConstructCopy(CvlUri* uri, const CvlUri* source) {
  CvlUriConstruct(uri, source->allocator);
  if (CvlUriAssign(uri, source)) return uri;
  CvlUriDestruct(uri);
  return nullptr;
}

CvlUri* CvlUriAssign(CvlUri* uri, const CvlUri* source) {
  // Parts are assigned in turn, so a failure can leave new ones beside old ones; uri still has to
  // be destructed.
  if (!CvlStringAssign(&uri->scheme, &source->scheme) || !CvlStringAssign(&uri->user, &source->user) ||
      !CvlStringAssign(&uri->host, &source->host) ||
      !CvlVector_CvlUriParameterAssign(&uri->parameters, &source->parameters)) {
    return nullptr;
  }
  uri->port = source->port;
  return uri;
}

void CvlUriDestruct(CvlUri* uri) {
  CvlStringDestruct(&uri->scheme);
  CvlStringDestruct(&uri->user);
  CvlStringDestruct(&uri->host);
  CvlVector_CvlUriParameterDestruct(&uri->parameters);
  uri->port = 0;
}

bool CvlUriEqual(const CvlUri* a, const CvlUri* b) {
  // Scheme and host ignore ASCII case. A missing port compares as 0, so it does not equal one
  // written out.
  return CvlStrCaseCmpAscii(CvlStringCStr(&a->scheme), CvlStringCStr(&b->scheme)) == 0 &&
         CvlStringEqual(&a->user, &b->user) &&
         CvlStrCaseCmpAscii(CvlStringCStr(&a->host), CvlStringCStr(&b->host)) == 0 && a->port == b->port &&
         CvlVector_CvlUriParameterEqual(&a->parameters, &b->parameters);
}

void CvlUriClearUser(CvlUri* uri) { CvlStringClear(&uri->user); }

bool CvlUriAddParameter(CvlUri* uri, const char* name, const char* value) {
  // Sets rather than appends when the name exists in any ASCII case: the first match gets the new
  // value and keeps its spelling. A NULL value turns it into a bare name.
  CvlUriParameter* existing = const_cast<CvlUriParameter*>(CvlUriFindParameter(uri, name));
  if (existing) {
    if (!CvlStringAssignCStr(&existing->value, value ? value : "")) return false;
    existing->hasValue = value != nullptr;
    return true;
  }
  CvlUriParameter p;
  ConstructParameter(&p, uri->allocator);
  p.hasValue = value != nullptr;
  const bool ok = CvlStringAssignCStr(&p.name, name) && CvlStringAssignCStr(&p.value, value ? value : "") &&
                  CvlVector_CvlUriParameterPushBack(&uri->parameters, &p);
  CvlUriParameterDestruct(&p);
  return ok;
}

// Gives the first match when names repeat. The pointer leads into the list itself, so do not hold
// it across changes to the parameters.
const CvlUriParameter* CvlUriFindParameter(const CvlUri* uri, const char* name) {
  for (const CvlUriParameter* p = uri->parameters.begin; p != uri->parameters.end; ++p) {
    if (CvlStrCaseCmpAscii(CvlStringCStr(&p->name), name) == 0) return p;
  }
  return nullptr;
}

bool CvlUriToText(const CvlUri* uri, CvlString* out) {
  // An empty URI appends nothing and counts as success.
  if (uri->scheme.length == 0) return true;
  // Text is added to whatever out already holds, and a failure partway leaves the pieces appended
  // so far.
  bool ok = CvlStringAppendString(out, &uri->scheme) && CvlStringAppendCStr(out, ":");
  if (ok && uri->user.length) ok = CvlStringAppendString(out, &uri->user) && CvlStringAppendCStr(out, "@");
  // A ':' in the host marks an IPv6 literal; without brackets its last group would read as a port.
  const bool v6 = std::memchr(CvlStringCStr(&uri->host), ':', uri->host.length) != nullptr;
  if (ok && v6) ok = CvlStringAppendCStr(out, "[");
  if (ok) ok = CvlStringAppendString(out, &uri->host);
  if (ok && v6) ok = CvlStringAppendCStr(out, "]");
  if (ok && uri->port) ok = CvlStringAppendFormat(out, ":%u", uri->port);
  for (const CvlUriParameter* p = uri->parameters.begin; ok && p != uri->parameters.end; ++p) {
    ok = CvlStringAppendCStr(out, ";") && CvlStringAppendString(out, &p->name) &&
         (!p->hasValue || (CvlStringAppendCStr(out, "=") && CvlStringAppendString(out, &p->value)));
  }
  return ok;
}

bool CvlUriPrint(const CvlUri* uri, char* buffer, size_t size) {
  CvlString text;
  CvlStringConstruct(&text, uri->allocator);
  // Strictly less, to leave room for the terminator: 10 characters need a size of 11. When it does
  // not fit, buffer is left untouched.
  const bool ok = CvlUriToText(uri, &text) && text.length < size;
  if (ok) std::memcpy(buffer, CvlStringCStr(&text), text.length + 1);
  CvlStringDestruct(&text);
  return ok;
}
