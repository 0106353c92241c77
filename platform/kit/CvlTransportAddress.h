#pragma once
// A transport address: the transport, an IP address and port (absent for an
// address that only names the transport), a type (1: outgoing only), a
// plug-in's extension, and the ICE candidate fields the media descriptions
// carry. Storing operations give NULL or false when memory runs out.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;
struct CvlTransport;

enum CvlCandidateType { CVL_CANDIDATE_NONE = 0, CVL_CANDIDATE_HOST, CVL_CANDIDATE_SRFLX, CVL_CANDIDATE_PRFLX, CVL_CANDIDATE_RELAY };
enum CvlConnectionMode { CVL_MODE_NONE = 0, CVL_MODE_ACTIVE, CVL_MODE_PASSIVE, CVL_MODE_SIMOPEN };

constexpr uint32_t kCvlAddressOutgoingOnly = 1;

struct CvlTransportAddress {
  CvlTransport* transport;
  sockaddr_storage address;  // ss_family AF_UNSPEC: no IP part
  uint32_t type;
  void* extension;
  // ICE candidate fields.
  CvlString foundation;
  bool hasFoundation;
  uint32_t priority;
  bool hasPriority;
  uint32_t candidateType;
  sockaddr_storage related;  // AF_UNSPEC when absent
  uint32_t connectionMode;
  bool isDefault;
  CvlAllocator* allocator;
};

// No IP part.
CvlTransportAddress* CvlTransportAddressConstruct(CvlTransportAddress* a, CvlTransport* transport,
                                                  CvlAllocator* allocator);
// "%s:%u" (a host name is resolved, IPv4 first) or "[v6]:port"; false (a
// left constructed without IP part) when the text is no such address.
bool CvlTransportAddressConstructFromText(CvlTransportAddress* a, CvlTransport* transport, const char* text,
                                          CvlAllocator* allocator);
CvlTransportAddress* CvlTransportAddressConstructFromSockaddr(CvlTransportAddress* a, CvlTransport* transport,
                                                              const sockaddr* address, CvlAllocator* allocator);
CvlTransportAddress* CvlTransportAddressConstructCopy(CvlTransportAddress* a, const CvlTransportAddress* source);
CvlTransportAddress* CvlTransportAddressAssign(CvlTransportAddress* a, const CvlTransportAddress* source);
void CvlTransportAddressDestruct(CvlTransportAddress* a);
// Same transport, IP address, port, type and ICE fields.
bool CvlTransportAddressEqual(const CvlTransportAddress* a, const CvlTransportAddress* b);
bool CvlTransportAddressHasIp(const CvlTransportAddress* a);
uint16_t CvlTransportAddressPort(const CvlTransportAddress* a);
socklen_t CvlTransportAddressLength(const CvlTransportAddress* a);
// "a.b.c.d:port" or "[v6]:port"; false when it does not fit or there is no IP part.
bool CvlTransportAddressToText(const CvlTransportAddress* a, char* buffer, size_t size);
// "host", "srflx", "prflx", "relay"; "" for none or an unknown value.
const char* CvlCandidateTypeName(uint32_t type);

// The socket address as text ("192.0.2.1:5000", "[2001:db8::1]:5000").
bool CvlSocketAddressToText(const sockaddr* address, char* buffer, size_t size);
// The inverse, numeric addresses only.
bool CvlSocketAddressFromText(const char* text, sockaddr_storage* address);

CVL_VECTOR_DECLARE(CvlTransportAddress);
