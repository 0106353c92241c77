#pragma once
// A sample of session capabilities with every part the SCEL translation
// carries: 2 connections (video over AVPF, audio over AVP), each with an RTP
// and an RTCP component (SRTP settings, ICE candidates with every candidate
// field, IPv4 and IPv6), payload formats with bindings, apt, channels,
// properties and feedback with attributes, connection feedback, header
// extensions in each direction, ICE credentials and two SRTP keys (one with
// an MKI group); 2 sources; 2 extension names. Fields that do not cross
// (lite, a source's label) keep their constructed values, so a sample and
// the capabilities read from its translation are equal.

#include <cstdint>

struct CvlAllocator;
struct CvlSessionCapabilities;
struct CvlTransport;

namespace testsupport {

// Constructs caps (the caller destroys them) with that focus flag; each
// variant differs from the others in every value. The candidates are of transport, which a reader
// must find under its name. False, nothing left constructed, when storage
// fails.
bool MakeFullSessionCapabilities(CvlSessionCapabilities* caps, CvlTransport* transport, uint32_t variant, bool focus,
                                 CvlAllocator* allocator);
// The same on the heap, for sources that cannot see the media model's
// record; freed with CvlScipCapabilitiesDelete. NULL when storage fails.
CvlSessionCapabilities* NewFullSessionCapabilities(CvlTransport* transport, uint32_t variant, bool focus,
                                                   CvlAllocator* allocator);

}  // namespace testsupport
