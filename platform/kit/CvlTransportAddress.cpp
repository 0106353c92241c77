/*
 * Builds, copies, compares and prints addresses that join an IPv4 or IPv6 endpoint with a
 * transport, candidate details and an optional plug-in extension. The constructors all begin with
 * CvlTransportAddressConstruct, so even a failed parse leaves fields that Destruct can handle.
 * Text is tried as a numeric address first and goes to the resolver only after that. The extension
 * is copied and freed through the operations of the transport stored beside it, so the two fields
 * must change together.
 */
#include "platform/kit/CvlTransportAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlTransport.h"

CVL_VECTOR_DEFINE(CvlTransportAddress, "CvlTransportAddress")

namespace {

// Zero stands for a family without an IP part; CvlTransportAddressHasIp relies on that.
socklen_t LengthOf(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return sizeof(sockaddr_in);
  if (s.ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// Compares by family, port and IP only, so padding and the other IPv6 fields play no part. Two
// addresses of the same non-IP family count as equal, which makes two unset related addresses
// match.
bool SameSockaddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when the port is not 0..65535.
bool Split(const char* text, std::string* host, uint16_t* port) {
  const char* colon;
  if (*text == '[') {
    // "[::1]:80" gives host "::1" and port 80; the bracket must be followed directly by the colon.
    const char* close = std::strchr(text, ']');
    if (!close || close[1] != ':') return false;
    host->assign(text + 1, close);
    colon = close + 1;
  } else {
    colon = std::strrchr(text, ':');
    if (!colon || colon == text) return false;
    host->assign(text, colon);
    // An IPv6 host needs brackets: "::1:80" would split at its last colon into "::1" and 80, and
    // is refused here as ambiguous.
    if (host->find(':') != std::string::npos) return false;
  }
  const char* digits = colon + 1;
  // At most five digits keeps value at 99999 or less, so the sum below cannot overflow before the
  // range check.
  if (!*digits || std::strlen(digits) > 5) return false;
  unsigned long value = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  // An empty host, as in "[]:80", fails only here, after both outputs were written; callers must
  // ignore them on false.
  return !host->empty();
}

// Takes the port in host byte order and does nothing for a non-IP family.
void SetPort(sockaddr_storage* s, uint16_t port) {
  if (s->ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(s)->sin_port = htons(port);
  if (s->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(s)->sin6_port = htons(port);
}

}  // namespace

// Overwrites every field without releasing anything, so it is for raw memory or an address already
// destructed. A null allocator selects the kit's default.
CvlTransportAddress* CvlTransportAddressConstruct(CvlTransportAddress* a, CvlTransport* transport,
                                                  CvlAllocator* allocator) {
  a->transport = transport;
  std::memset(&a->address, 0, sizeof a->address);
  a->address.ss_family = AF_UNSPEC;
  a->type = 0;
  a->extension = nullptr;
  a->allocator = allocator ? allocator : CvlAllocatorDefault();
  CvlStringConstruct(&a->foundation, a->allocator);
  a->hasFoundation = false;
  a->priority = 0;
  a->hasPriority = false;
  a->candidateType = CVL_CANDIDATE_NONE;
  std::memset(&a->related, 0, sizeof a->related);
  a->related.ss_family = AF_UNSPEC;
  a->connectionMode = CVL_MODE_NONE;
  a->isDefault = false;
  return a;
}

// On false the address is still constructed, without an IP part, and must be destructed by the
// caller. A host name makes this block in the resolver.
bool CvlTransportAddressConstructFromText(CvlTransportAddress* a, CvlTransport* transport, const char* text,
                                          CvlAllocator* allocator) {
  CvlTransportAddressConstruct(a, transport, allocator);
  if (!text) return false;
  if (CvlSocketAddressFromText(text, &a->address)) return true;
  std::string host;
  uint16_t port = 0;
  if (!Split(text, &host, &port)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asks only for families that this machine has an address configured for.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // No service is passed, so the results carry no port; SetPort adds the parsed one after the
  // copy.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // IPv4 first when the name has both.
  const addrinfo* chosen = found;
  for (const addrinfo* p = found; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      chosen = p;
      break;
    }
  }
  // The fallback is the first result, so its family and size are checked before it is copied into
  // the fixed storage.
  const bool ok = (chosen->ai_family == AF_INET || chosen->ai_family == AF_INET6) &&
                  chosen->ai_addrlen <= sizeof a->address;
  if (ok) {
    std::memcpy(&a->address, chosen->ai_addr, chosen->ai_addrlen);
    SetPort(&a->address, port);
  }
  freeaddrinfo(found);
  return ok;
}

// The number of bytes read follows from the family, so the caller must supply the full structure
// for it. Other families leave the address unspecified.
CvlTransportAddress* CvlTransportAddressConstructFromSockaddr(CvlTransportAddress* a, CvlTransport* transport,
                                                              const sockaddr* address, CvlAllocator* allocator) {
  CvlTransportAddressConstruct(a, transport, allocator);
  if (address->sa_family == AF_INET) std::memcpy(&a->address, address, sizeof(sockaddr_in));
  if (address->sa_family == AF_INET6) std::memcpy(&a->address, address, sizeof(sockaddr_in6));
  return a;
}

// Shares the source's allocator. On null the target has already been destructed and must not be
// destructed again.
CvlTransportAddress* CvlTransportAddressConstructCopy(CvlTransportAddress* a, const CvlTransportAddress* source) {
  CvlTransportAddressConstruct(a, source->transport, source->allocator);
  if (CvlTransportAddressAssign(a, source)) return a;
  CvlTransportAddressDestruct(a);
  return nullptr;
}

CvlTransportAddress* CvlTransportAddressAssign(CvlTransportAddress* a, const CvlTransportAddress* source) {
  if (a == source) return a;
  // Done first because it can fail: at this point the other fields and the old extension are still
  // untouched.
  if (!CvlStringAssign(&a->foundation, &source->foundation)) return nullptr;
  // Must run before transport is replaced, since the old extension belongs to the old transport.
  // The target keeps its own allocator throughout.
  if (a->extension && a->transport && a->transport->ops->freeExtension) a->transport->ops->freeExtension(a->transport, a);
  a->extension = nullptr;
  a->transport = source->transport;
  a->address = source->address;
  a->type = source->type;
  a->hasFoundation = source->hasFoundation;
  a->priority = source->priority;
  a->hasPriority = source->hasPriority;
  a->candidateType = source->candidateType;
  a->related = source->related;
  a->connectionMode = source->connectionMode;
  a->isDefault = source->isDefault;
  // A transport without copyExtension yields a copy with no extension, and that counts as success.
  // If the copy fails, the other fields already hold the source's values.
  if (source->extension && source->transport && source->transport->ops->copyExtension &&
      !source->transport->ops->copyExtension(source->transport, a, source)) {
    return nullptr;
  }
  return a;
}

void CvlTransportAddressDestruct(CvlTransportAddress* a) {
  if (a->extension && a->transport && a->transport->ops->freeExtension) a->transport->ops->freeExtension(a->transport, a);
  a->extension = nullptr;
  CvlStringDestruct(&a->foundation);
}

// Compares the transport by pointer and leaves the extension and allocator out. Values count even
// when their flags are off, so two addresses without a priority still differ if the stored numbers
// do.
bool CvlTransportAddressEqual(const CvlTransportAddress* a, const CvlTransportAddress* b) {
  return a->transport == b->transport && SameSockaddr(a->address, b->address) && a->type == b->type &&
         a->hasFoundation == b->hasFoundation && CvlStringEqual(&a->foundation, &b->foundation) &&
         a->hasPriority == b->hasPriority && a->priority == b->priority && a->candidateType == b->candidateType &&
         SameSockaddr(a->related, b->related) && a->connectionMode == b->connectionMode &&
         a->isDefault == b->isDefault;
}

bool CvlTransportAddressHasIp(const CvlTransportAddress* a) { return LengthOf(a->address) != 0; }

// Returns the port in host byte order; 0 can mean port 0 or no IP part.
uint16_t CvlTransportAddressPort(const CvlTransportAddress* a) {
  if (a->address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a->address).sin_port);
  if (a->address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a->address).sin6_port);
  return 0;
}

socklen_t CvlTransportAddressLength(const CvlTransportAddress* a) { return LengthOf(a->address); }

bool CvlTransportAddressToText(const CvlTransportAddress* a, char* buffer, size_t size) {
  return CvlTransportAddressHasIp(a) && CvlSocketAddressToText(reinterpret_cast<const sockaddr*>(&a->address), buffer, size);
}

const char* CvlCandidateTypeName(uint32_t type) {
  switch (type) {
    case CVL_CANDIDATE_HOST: return "host";
    case CVL_CANDIDATE_SRFLX: return "srflx";
    case CVL_CANDIDATE_PRFLX: return "prflx";
    case CVL_CANDIDATE_RELAY: return "relay";
  }
  // Reached for CVL_CANDIDATE_NONE and unknown values, so callers always get a printable string.
  return "";
}

bool CvlSocketAddressToText(const sockaddr* address, char* buffer, size_t size) {
  char ip[INET6_ADDRSTRLEN];
  // Stays negative for a family that is neither IPv4 nor IPv6, which makes the final check fail.
  int written = -1;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip)) return false;
    written = std::snprintf(buffer, size, "%s:%u", ip, ntohs(in->sin_port));
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip)) return false;
    written = std::snprintf(buffer, size, "[%s]:%u", ip, ntohs(in6->sin6_port));
  }
  return written > 0 && static_cast<size_t>(written) < size;
}

// Accepts numeric addresses only and never asks the resolver. The result is built in a local and
// copied out at the end, so a failure leaves the caller's address unchanged.
bool CvlSocketAddressFromText(const char* text, sockaddr_storage* address) {
  std::string host;
  uint16_t port = 0;
  if (!text || !Split(text, &host, &port)) return false;
  sockaddr_storage parsed{};
  if (text[0] == '[') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&parsed);
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return false;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&parsed);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return false;
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  }
  *address = parsed;
  return true;
}
