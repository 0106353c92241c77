#pragma once
// Product identities between the protocol's identity records and the media
// model's string pairs (name = product name, value = version). Both
// directions append to the list given, in order; an entry that cannot be
// built or appended is left out. NULL for a NULL input list, the output
// list then untouched.

#include "conference/CvlProtocol.h"
#include "conference/media/CvlStringPair.h"

CvlVector_CvlStringPair* CvlStringPairListConstructFromIdentities(CvlVector_CvlStringPair* pairs,
                                                                  const CvlVector_CvlProtocolIdentity* identities);
CvlVector_CvlProtocolIdentity* CvlProtocolIdentityListConstructFromStringPairs(CvlVector_CvlProtocolIdentity* identities,
                                                                               const CvlVector_CvlStringPair* pairs);
