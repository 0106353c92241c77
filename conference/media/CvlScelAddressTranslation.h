#pragma once
// ICE candidates between the kit's transport addresses and SCEL addresses.
// Apart from the rest of the translation: the kit's transport interface and
// the media model both name a type CvlConnection.

#include <cstdint>

#include "conference/CvlScel.h"

struct CvlAllocator;
struct CvlTransportAddress;
struct CvlTransportManager;

// Kit 1 active, 2 passive, 3 simultaneous open against SCEL "Active",
// "Passive", "Simultaneous Open"; false for any other value.
bool CvlScelConnectionModeFromGeneric(uint32_t mode, CvlScelConnectionMode* out);
bool CvlScelConnectionModeToGeneric(CvlScelConnectionMode mode, uint32_t* out);

// One ICE candidate: the address as socket-address text, the transport's
// name and the candidate fields present. False, nothing constructed, when a
// text would be 256 characters or more, the connection mode is outside
// 1..3, or storage fails.
bool CvlScelAddressConstructFromTransportAddress(CvlScelAddress* x, const CvlTransportAddress* a,
                                                 CvlAllocator* allocator);
// The inverse: the transport found by its exact name in manager, numeric
// addresses only (a peer's text never causes a name lookup), the candidate
// type's name in any letter case. False, nothing constructed and the reason
// logged, for anything it cannot take.
bool CvlScelTranslateToTransportAddress(CvlTransportAddress* a, const CvlScelAddress* x,
                                        CvlTransportManager* manager, CvlAllocator* allocator);

